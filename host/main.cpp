// usbmm: a small host that loads the USB media module through TavLoadModule, initialises
// it with callback objects and shows what it reports. `usbmm --help` and
// `usbmm COMMAND --help` describe the commands.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/AttachClient.h"
#include "host/Bridge.h"
#include "host/DaemonCommand.h"
#include "host/Demo.h"
#include "host/ExitCodes.h"
#include "host/HostEvents.h"
#include "host/ListCommand.h"
#include "host/ModuleEntry.h"
#include "host/Monitor.h"
#include "host/OpenCommand.h"
#include "host/ServeCommand.h"
#include "host/SimCommand.h"
#include "host/SnapshotCommand.h"
#include "platform/HostInterfaces.h"
#include "platform/TavTools.h"

namespace {

ModuleEntry Module;

// The module's media object, or null with the failure on stderr.
IMediaMM* LoadMedia() {
    IUnknown* unknown = nullptr;
    const HRESULT loaded = Module.LoadModule(0, &unknown);
    if (FAILED(loaded)) {
        std::fprintf(stderr, "TavLoadModule failed: %s\n", ResultName(loaded).c_str());
        return nullptr;
    }
    IMediaMM* media = nullptr;
    const HRESULT queried = unknown->QueryInterface(IID_IMediaMM, reinterpret_cast<void**>(&media));
    unknown->Release();
    if (FAILED(queried)) {
        std::fprintf(stderr, "the module's object has no IMediaMM: %s\n",
                     ResultName(queried).c_str());
        return nullptr;
    }
    return media;
}

// Whether DllRegisterServer's record is there: its key under the registry base.
bool Registered(const std::string& base, const GUID& classId) {
    const std::string key = base + "Modules\\" + GuidText(classId);
    HKEY handle = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(handle);
    return true;
}

int PrintInfo() {
    IMediaMM* media = LoadMedia();
    if (media == nullptr) return ExitModuleLoad;
    MM_MEDIA_INFO info;
    std::memset(&info, 0, sizeof(info));
    const HRESULT result = media->GetMediaInfo(&info);
    if (SUCCEEDED(result)) {
        std::printf("class id     %s\n", GuidText(info.ClassId).c_str());
        std::printf("name         %s\n", NarrowText(info.DisplayName).c_str());
        std::printf("media type   %u\n", static_cast<unsigned>(info.MediaType));
        BSTR base = TavGetRegistryBase();
        const std::string registry = NarrowText(base);
        SysFreeString(base);
        std::printf("registry     HKEY_LOCAL_MACHINE\\%sConfigurations\\\n", registry.c_str());
        const bool registered = Registered(registry, info.ClassId);
        std::printf("registered   %s\n",
                    registered ? ("yes: HKEY_LOCAL_MACHINE\\" + registry + "Modules\\" +
                                  GuidText(info.ClassId)).c_str()
#ifdef _WIN32
                               : "no (usbmm register or regsvr32 TavUSBMM.dll records it)");
#else
                               : "no (the Linux build's registry is simulated and starts empty "
                                 "in every process)");
#endif
        SysFreeString(info.DisplayName);
    } else {
        std::fprintf(stderr, "GetMediaInfo failed: %s\n", ResultName(result).c_str());
    }
    media->Release();
    return ExitCodeFor(result);
}

int Registration(HRESULT result, const char* call) {
    if (FAILED(result)) std::fprintf(stderr, "%s failed: %s\n", call, ResultName(result).c_str());
    return ExitCodeFor(result);
}

// A whole number from `low` to `high` (decimal, or hexadecimal after 0x); the parser names
// the option in front of the message.
CLI::Validator Number(unsigned long long low, unsigned long long high) {
    const std::string range = std::to_string(low) + " to " + std::to_string(high);
    return CLI::Validator(
        [low, high, range](std::string& text) -> std::string {
            char* end = nullptr;
            errno = 0;
            const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
            if (text.empty() || text[0] == '-' || *end != '\0' || errno == ERANGE ||
                value < low || value > high) {
                return "\"" + text + "\" is not a number from " + range;
            }
            return std::string();
        },
        "NUMBER " + range);
}

// The commands' values, filled by the parser.
struct Arguments {
    bool Json = false;
    unsigned MonitorSeconds = 30;
    OpenRequest Open;
    std::vector<std::string> OpenHex;
    std::string OpenFile;
    unsigned OpenSeconds = 5;
    unsigned ServeSeconds = 30;
    std::string Replay;
    std::string SnapshotFile;
    bool Anonymize = false;
    BridgeRequest Bridge;
    SimRequest Sim;
    DaemonRequest Daemon;
    std::string Connect;       // --connect: a hosting process's endpoint
    std::string OpenDevice;    // open's device: an id, or with --connect a name too
    std::string BridgeDevice;  // likewise for bridge
};

#ifndef _WIN32
// The Linux build's machine is simulated, and empty in every process but `usbmm sim`'s.
void SayTheMachineIsEmpty() {
    std::fprintf(stderr,
                 "note: this is the Linux build; its module sees a simulated machine that has "
                 "no phone in this process. For phones to try a tool on, run `usbmm sim` (the "
                 "demo's phones) or `usbmm sim --replay FILE` (a machine recorded with usbmm "
                 "snapshot), and attach to it with --connect and the address it prints (or "
                 "USBMM_CONNECT).\n");
}
#endif

// A device id as the commands take it ("0x3001", 12289); false with the reason on stderr.
bool DeviceNumber(std::string text, DWORD& device) {
    const std::string error = Number(0, 0xFFFF)(text);
    if (!error.empty()) {
        std::fprintf(stderr, "device: %s (a name needs --connect)\n", error.c_str());
        return false;
    }
    device = static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 0));
    return true;
}

// list, monitor, open and bridge as clients of a process that hosts the module.
int RunAttached(CLI::App& app, Arguments& arguments, const std::string& endpoint) {
    if (app.got_subcommand("list")) return RunAttachedList(endpoint, arguments.Json);
    if (app.got_subcommand("monitor")) {
        return RunAttachedMonitor(endpoint, arguments.MonitorSeconds, arguments.Json);
    }
    if (app.got_subcommand("open")) {
        return RunAttachedOpen(endpoint, arguments.OpenDevice, arguments.Open.Service,
                               arguments.Open.Data, arguments.Open.ListenMs);
    }
    const BridgeRequest& bridge = arguments.Bridge;
    return RunAttachedBridge(endpoint, arguments.BridgeDevice, bridge.Service, bridge.Address,
                             bridge.Port, bridge.Seconds);
}

// Runs the command the parser chose; the module is loaded first unless it is not needed.
int Run(CLI::App& app, Arguments& arguments) {
    if (app.got_subcommand("snapshot")) {
        return RunSnapshot(arguments.SnapshotFile.c_str(), arguments.Anonymize);
    }
    OpenRequest& open = arguments.Open;
    if (app.got_subcommand("open")) {
        for (const std::string& hex : arguments.OpenHex) {
            if (!AppendHex(hex.c_str(), open.Data)) {
                std::fprintf(stderr, "not hex: %s\n", hex.c_str());
                return ExitUsage;
            }
        }
        if (!arguments.OpenFile.empty() && !AppendFile(arguments.OpenFile.c_str(), open.Data)) {
            std::fprintf(stderr, "cannot read %s\n", arguments.OpenFile.c_str());
            return ExitUsage;
        }
        open.ListenMs = arguments.OpenSeconds * 1000;
    }
    const bool attachable = app.got_subcommand("list") || app.got_subcommand("monitor") ||
                            app.got_subcommand("open") || app.got_subcommand("bridge");
    const std::string endpoint = attachable ? AttachEndpoint(arguments.Connect) : std::string();
    if (!endpoint.empty()) return RunAttached(app, arguments, endpoint);
    if (app.got_subcommand("open") && !DeviceNumber(arguments.OpenDevice, open.Device)) {
        return ExitUsage;
    }
    if (app.got_subcommand("bridge") &&
        !DeviceNumber(arguments.BridgeDevice, arguments.Bridge.Device)) {
        return ExitUsage;
    }
    if (!LoadModuleEntry(Module)) return ExitModuleLoad;
    if (app.got_subcommand("register")) {
        return Registration(Module.RegisterServer(), "DllRegisterServer");
    }
    if (app.got_subcommand("unregister")) {
        return Registration(Module.UnregisterServer(), "DllUnregisterServer");
    }
    if (app.got_subcommand("sim")) return RunSim(arguments.Sim);
    if (app.got_subcommand("demo")) {
        // The scenario reports the module's record on its own timeline.
        if (arguments.Replay.empty()) return RunDemo(nullptr, arguments.Json);
        const int info = PrintInfo();
        if (info != ExitOk) return info;
        return RunDemo(arguments.Replay.c_str(), false);
    }
    if (!attachable && !app.got_subcommand("serve") && !app.got_subcommand("daemon")) {
        return PrintInfo();
    }
#ifndef _WIN32
    SayTheMachineIsEmpty();
#endif
    IMediaMM* media = LoadMedia();
    if (media == nullptr) return ExitModuleLoad;
    if (app.got_subcommand("daemon")) return RunDaemon(media, arguments.Daemon);
    if (app.got_subcommand("list")) return RunList(media, arguments.Json);
    if (app.got_subcommand("monitor")) {
        return RunMonitor(media, arguments.MonitorSeconds, arguments.Json);
    }
    if (app.got_subcommand("open")) return RunOpenCommand(media, open);
    if (app.got_subcommand("bridge")) return RunBridge(media, arguments.Bridge);
    return RunServeCommand(media, arguments.ServeSeconds);
}

void AddCommands(CLI::App& app, Arguments& arguments) {
    app.require_subcommand(0, 1);
    app.add_subcommand("info", "the module's registration record and media information "
                               "(the default)");
    app.add_subcommand("register", "register the module (DllRegisterServer)");
    app.add_subcommand("unregister", "unregister the module (DllUnregisterServer)");

    CLI::App* list = app.add_subcommand("list", "the devices listed once the first scans ran: "
                                                "id, name, identifier, status, services");
    list->add_flag("--json", arguments.Json, "one JSON array instead of a table");
    const auto connect = [&arguments](CLI::App* command) {
        command->add_option("-c,--connect", arguments.Connect,
                            "HOST:PORT of a running usbmm sim or usbmm daemon to attach to "
                            "(default: $USBMM_CONNECT) instead of starting a module here");
    };
    connect(list);

    CLI::App* monitor = app.add_subcommand("monitor", "one timestamped line per arrival, "
                                                      "change and removal, until the time is up "
                                                      "or Ctrl-C");
    monitor->add_option("seconds", arguments.MonitorSeconds, "how long; 0 until Ctrl-C")
        ->capture_default_str()
        ->check(Number(0, 86400));
    monitor->add_flag("--json", arguments.Json, "one JSON object per line");
    connect(monitor);

    CLI::App* open = app.add_subcommand("open", "a stream to one service of a listed device: "
                                                "send bytes, print the frames received");
    open->add_option("device", arguments.OpenDevice,
                     "the listed device's id, e.g. 0x3001; with --connect also its identifier "
                     "or name")
        ->required();
    open->add_option("service", arguments.Open.Service, "service number")
        ->required()
        ->check(CLI::IsMember({0u, 1u, 2u, 3u, 4u, 5u, 128u}));
    open->add_option("hex", arguments.OpenHex, "bytes to send, e.g. 80 00 07 10 00 FF FE");
    open->add_option("-f,--file", arguments.OpenFile, "send the bytes of FILE (after any HEX)");
    open->add_option("-t,--time", arguments.OpenSeconds, "seconds to wait for frames after "
                                                         "the send")
        ->capture_default_str()
        ->check(Number(0, 86400));
    connect(open);

    CLI::App* serve = app.add_subcommand("serve", "server mode for service 3: each "
                                                  "phone-started connection and its frames");
    serve->add_option("seconds", arguments.ServeSeconds, "how long; 0 until Ctrl-C")
        ->capture_default_str()
        ->check(Number(0, 86400));

    CLI::App* bridge = app.add_subcommand("bridge", "TCP connections carried to one service of a "
                                                    "listed device, one stream each");
    bridge->add_option("device", arguments.BridgeDevice,
                       "the listed device's id, e.g. 0x3001; with --connect also its identifier "
                       "or name, looked up for each connection so that a re-plugged phone is "
                       "followed")
        ->required();
    bridge->add_option("service", arguments.Bridge.Service, "service number")
        ->required()
        ->check(CLI::IsMember({0u, 1u, 2u, 3u, 4u, 5u, 128u}));
    bridge->add_option("-p,--port", arguments.Bridge.Port, "the port; 0 picks a free one")
        ->capture_default_str()
        ->check(Number(0, 65535));
    bridge->add_option("-l,--listen", arguments.Bridge.Address,
                       "the address to listen on: 127.0.0.1, ::1, or :: for IPv6 and IPv4")
        ->capture_default_str();
    bridge->add_option("-t,--time", arguments.Bridge.Seconds, "seconds to run; 0 until Ctrl-C")
        ->capture_default_str()
        ->check(Number(0, 86400));
    connect(bridge);

    CLI::App* daemon = app.add_subcommand("daemon", "host the module in one long-lived process "
                                                    "that list, monitor, open and bridge attach "
                                                    "to with --connect");
    daemon->add_option("-l,--listen", arguments.Daemon.Address,
                       "the address to serve on: 127.0.0.1 or ::1")
        ->capture_default_str();
    daemon->add_option("-p,--port", arguments.Daemon.Port, "the port; 0 picks a free one")
        ->capture_default_str()
        ->check(Number(0, 65535));
    daemon->add_option("-t,--time", arguments.Daemon.Seconds, "seconds to run; 0 until Ctrl-C")
        ->capture_default_str()
        ->check(Number(0, 86400));
    daemon->add_flag("--json", arguments.Daemon.Json, "every line as one JSON object");

    CLI::App* demo = app.add_subcommand("demo", "(Linux) a scenario on the simulated machine, "
                                                "as a timeline of what the module reports");
    CLI::Option* replay = demo->add_option("--replay", arguments.Replay,
                                           "replay the machine recorded in FILE (usbmm "
                                           "snapshot)");
    demo->add_flag("--json", arguments.Json, "the timeline as JSON lines, one object per line")
        ->excludes(replay);

    CLI::App* sim = app.add_subcommand("sim", "(Linux) a simulated machine that runs until "
                                              "Ctrl-C: the demo's phones or a replayed one, the "
                                              "module started, bridges for your own tools, and "
                                              "plug, unplug, list, quit on stdin");
    sim->add_option("--replay", arguments.Sim.Replay,
                    "the machine recorded in FILE (usbmm snapshot) instead of the demo's");
    sim->add_option("-b,--bridge", arguments.Sim.Bridges,
                    "SERVICE[:PORT]: a TCP bridge to the first listed device with the service "
                    "(port 0 or none: a free one); repeatable");
    sim->add_option("-l,--listen", arguments.Sim.Address,
                    "the bridges' address: 127.0.0.1, ::1, or :: for IPv6 and IPv4")
        ->capture_default_str();
    sim->add_option("-t,--time", arguments.Sim.Seconds, "seconds to run; 0 until Ctrl-C or quit")
        ->capture_default_str()
        ->check(Number(0, 86400));
    sim->add_flag("--json", arguments.Sim.Json, "every line as one JSON object");
    sim->add_option("-a,--attach-port", arguments.Sim.AttachPort,
                    "the port other usbmm commands attach to with --connect (on the --listen "
                    "address); 0 picks a free one, printed")
        ->capture_default_str()
        ->check(Number(0, 65535));

    CLI::App* snapshot = app.add_subcommand("snapshot", "record what the module would see of "
                                                        "this machine, without starting it");
    snapshot->add_option("file", arguments.SnapshotFile, "the snapshot file to write")
        ->required();
    snapshot->add_flag("--anonymize", arguments.Anonymize, "replace serial numbers and names");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"usbmm: loads the USB media module and shows what it reports"};
    // Options are spelled the same in both builds; "/..." is a path, never an option (set
    // before the commands are added, which take it over).
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", "usbmm " USBMM_VERSION);
    app.footer(ExitCodeHelp());
    Arguments arguments;
    AddCommands(app, arguments);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? ExitOk : ExitUsage;
    }
    return Run(app, arguments);
}
