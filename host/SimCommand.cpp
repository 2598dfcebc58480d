#include "host/SimCommand.h"

#include <cstdio>
#include <cstdlib>

#include "host/ExitCodes.h"

bool ParseBridgeOption(const std::string& text, unsigned& service, unsigned short& port,
                       std::string& error) {
    const std::size_t colon = text.find(':');
    const std::string serviceText = text.substr(0, colon);
    const std::string portText = colon == std::string::npos ? "0" : text.substr(colon + 1);
    const auto number = [](const std::string& digits, unsigned long limit, unsigned long& value) {
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        value = std::strtoul(digits.c_str(), nullptr, 10);
        return value <= limit;
    };
    unsigned long value = 0;
    if (!number(serviceText, 255, value) || (value > 5 && value != 128)) {
        error = "--bridge " + text + ": the service must be 0 to 5 or 128";
        return false;
    }
    service = static_cast<unsigned>(value);
    if (!number(portText, 65535, value)) {
        error = "--bridge " + text + ": the port must be a number from 0 to 65535";
        return false;
    }
    port = static_cast<unsigned short>(value);
    return true;
}

#ifdef _WIN32

int RunSim(const SimRequest&) {
    std::fprintf(stderr, "sim runs the simulated machine of the Linux build; on Windows use "
                         "bridge, list or monitor with the phones that are plugged in\n");
    return ExitUsage;
}

#else

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "host/AttachServer.h"
#include "host/Bridge.h"
#include "host/DemoMachine.h"
#include "host/HostEvents.h"
#include "host/Interrupt.h"
#include "host/ListCommand.h"
#include "host/Monitor.h"
#include "host/OpenCommand.h"
#include "host/SimInput.h"
#include "host/StartFailure.h"
#include "module/Exports.h"
#include "platform/TavTools.h"
#include "sim/Replay.h"
#include "snapshot/Anonymizer.h"
#include "snapshot/Recorder.h"
#include "snapshot/SnapshotFile.h"
#include "winapi/timescale.h"

namespace {

// Every line of the command: text as the other commands print it, or one JSON object with
// its UTC time and the event's name. Any thread.
class CSimOutput {
public:
    explicit CSimOutput(bool json) : Json(json) {}
    void Emit(const Report& report) {
        std::lock_guard<std::mutex> lock(Printing);
        if (Json) {
            nlohmann::json line = {{"time", UtcTimestamp(std::chrono::system_clock::now())},
                                   {"event", report.Kind}};
            if (report.Fields.is_object()) line.update(report.Fields);
            if (!report.Fields.is_object() || !report.Fields.contains("text")) {
                line["text"] = report.Text;
            }
            std::fputs((JsonLine(line) + "\n").c_str(), stdout);
            std::fflush(stdout);
            return;
        }
        std::FILE* out = report.Failure ? stderr : stdout;
        std::fflush(stdout);
        std::fputs((report.Text + "\n").c_str(), out);
        std::fflush(out);
    }
    ReportSink Sink() {
        return [this](const Report& report) { Emit(report); };
    }
    void Say(const std::string& kind, const std::string& text, nlohmann::json fields = nullptr) {
        Emit({kind, text, std::move(fields)});
    }
    void Fail(const std::string& text) { Emit({"Error", text, nullptr, true}); }

private:
    const bool Json;
    std::mutex Printing;
};

// Every write comes back as it was sent: the phone's applications besides its folder.
void EchoOn(sim::PhoneId phone, std::size_t interfaceIndex) {
    sim::SetPhoneApplication(phone, interfaceIndex, [phone, interfaceIndex](const std::vector<BYTE>& in) {
        sim::PhoneSend(phone, interfaceIndex, in);
    });
}

// What the machine can plug, by the name the commands use.
struct SimEntry {
    std::string Name;
    std::optional<sim::PhoneSpec> Phone;    // a phone of the demo
    std::optional<sim::DeviceSpec> Device;  // a device of the demo
    bool Replayed = false;                  // from the snapshot: unplugged for good
    bool Plugged = false;
    sim::PhoneId PhoneId = 0;
    sim::NodeId Node = 0;
    std::size_t Interfaces = 0;
    sim::ObexFolderServer::Folder Files;  // the phone's folder, kept while it is away
    std::unique_ptr<sim::ObexFolderServer> Server;
};

class CSimMachine {
public:
    explicit CSimMachine(CSimOutput& output) : Output(output) {}
    ~CSimMachine() {
        for (SimEntry& entry : Entries) entry.Server.reset();
    }

    void AddDemo() {
        SimEntry phone;
        phone.Name = "phone";
        phone.Phone = DemoPhone();
        phone.Files = DemoFolder(true);
        Entries.push_back(std::move(phone));
        SimEntry modem;
        modem.Name = "modem";
        modem.Device = DemoModem();
        Entries.push_back(std::move(modem));
        WriteDemoConfiguration();
        for (SimEntry& entry : Entries) Plug(entry);
    }

    // Throws what the replay throws.
    void AddReplay(const std::string& file) {
        const snapshot::Snapshot recorded = snapshot::LoadSnapshot(file);
        BSTR base = TavGetRegistryBase();
        const std::string registryBase = NarrowText(base);
        SysFreeString(base);
        const sim::Replayed replayed = sim::Replay(recorded, registryBase);
        for (std::size_t i = 0; i < replayed.Phones.size(); ++i) {
            SimEntry entry;
            entry.Name = "phone" + std::to_string(i + 1);
            entry.Replayed = true;
            entry.Plugged = true;
            entry.PhoneId = replayed.Phones[i];
            entry.Interfaces = sim::InterfaceCount(entry.PhoneId);
            // The recorded phone's applications are not simulated: writes are taken and
            // dropped, nothing is answered.
            for (std::size_t index = 0; index < entry.Interfaces; ++index) {
                sim::SetPhoneApplication(entry.PhoneId, index, [](const std::vector<BYTE>&) {});
            }
            Entries.push_back(std::move(entry));
        }
        for (std::size_t i = 0; i < replayed.Devices.size(); ++i) {
            SimEntry entry;
            entry.Name = "device" + std::to_string(i + 1);
            entry.Replayed = true;
            entry.Plugged = true;
            entry.Node = replayed.Devices[i];
            Entries.push_back(std::move(entry));
        }
        Output.Say("Replayed",
                   "replayed " + file + ": " + std::to_string(replayed.Phones.size()) +
                       " phone(s), " + std::to_string(replayed.Devices.size()) +
                       " other node(s), " + std::to_string(recorded.Configurations.size()) +
                       " configuration(s)",
                   {{"file", file},
                    {"phones", replayed.Phones.size()},
                    {"nodes", replayed.Devices.size()},
                    {"configurations", recorded.Configurations.size()}});
    }

    // The commands typed on standard input; false for quit.
    bool Command(const std::string& line, IMediaMM* media) {
        std::istringstream words(line);
        std::string verb;
        std::string name;
        words >> verb >> name;
        if (verb.empty()) return true;
        if (verb == "quit" || verb == "exit") return false;
        if (verb == "list") {
            for (const SimEntry& entry : Entries) {
                Output.Say("Machine",
                           "machine: " + entry.Name + " " + Describe(entry) +
                               (entry.Plugged ? ", plugged" : ", unplugged"),
                           {{"name", entry.Name}, {"plugged", entry.Plugged}});
            }
            PrintDeviceList(media, Output.Sink());
            return true;
        }
        if (verb == "plug" || verb == "unplug") {
            const bool plug = verb == "plug";
            SimEntry* entry = Find(name.empty() ? FirstName(!plug) : name);
            if (entry == nullptr) {
                Output.Fail(verb + ": no such device on the machine: \"" + name +
                            "\" (list shows them)");
            } else if (entry->Plugged == plug) {
                Output.Fail(verb + ": " + entry->Name + " is " +
                            (plug ? "plugged already" : "not plugged"));
            } else if (plug && entry->Replayed) {
                Output.Fail("plug: " + entry->Name +
                            " came from the snapshot and cannot be plugged again");
            } else {
                Output.Say(plug ? "Plug" : "Unplug", verb + " " + entry->Name,
                           {{"name", entry->Name}});
                plug ? Plug(*entry) : Unplug(*entry);
            }
            return true;
        }
        if (verb == "snapshot") {
            std::string option;
            words >> option;
            Record(name, option == "--anonymize");
            return true;
        }
        Output.Fail("unknown command: " + line +
                    " (plug [NAME], unplug [NAME], list, snapshot FILE [--anonymize], quit)");
        return true;
    }

    void UnplugAll() {
        for (SimEntry& entry : Entries) {
            if (entry.Plugged) Unplug(entry);
        }
    }

private:
    // What the module would see of the machine as it is now, into a new file, for a replay
    // later or elsewhere; an existing file is kept.
    void Record(const std::string& file, bool anonymize) {
        if (file.empty()) {
            Output.Fail("snapshot: name the file to write (snapshot FILE [--anonymize])");
            return;
        }
        if (std::FILE* existing = std::fopen(file.c_str(), "rb")) {
            std::fclose(existing);
            Output.Fail("snapshot: " + file + " exists; give a new name");
            return;
        }
        try {
            snapshot::Snapshot recorded = snapshot::RecordMachine();
            if (anonymize) snapshot::Anonymize(recorded);
            snapshot::SaveSnapshot(recorded, file);
            Output.Say("Snapshot",
                       "snapshot " + file + ": " + std::to_string(recorded.Interfaces.size()) +
                           " interface(s), " + std::to_string(recorded.Nodes.size()) +
                           " node(s), " + std::to_string(recorded.Configurations.size()) +
                           " configuration(s)" + (anonymize ? ", anonymized" : ""),
                       {{"file", file},
                        {"interfaces", recorded.Interfaces.size()},
                        {"nodes", recorded.Nodes.size()},
                        {"configurations", recorded.Configurations.size()},
                        {"anonymized", anonymize}});
        } catch (const std::exception& error) {
            Output.Fail("snapshot: " + std::string(error.what()));
        }
    }

    static std::string Describe(const SimEntry& entry) {
        if (entry.Phone) {
            char id[16];
            std::snprintf(id, sizeof id, "%04X:%04X", entry.Phone->Vendor, entry.Phone->Product);
            return std::string("(phone ") + id + ", OBEX folder on service 1)";
        }
        if (entry.Device) return "(device " + entry.Device->HardwareIds.back() + ")";
        return entry.PhoneId != 0 ? "(recorded phone)" : "(recorded node)";
    }
    SimEntry* Find(const std::string& name) {
        for (SimEntry& entry : Entries) {
            if (entry.Name == name) return &entry;
        }
        return nullptr;
    }
    // The first entry that is plugged (or not), so that a bare plug or unplug acts on it.
    std::string FirstName(bool plugged) const {
        for (const SimEntry& entry : Entries) {
            if (entry.Plugged == plugged && !(entry.Replayed && !plugged)) return entry.Name;
        }
        return Entries.empty() ? std::string() : Entries.front().Name;
    }
    void Plug(SimEntry& entry) {
        if (entry.Phone) {
            entry.PhoneId = sim::PlugPhone(*entry.Phone);
            entry.Interfaces = entry.Phone->Interfaces.size();
            for (std::size_t index = 0; index < entry.Interfaces; ++index) {
                if (index != DemoObexInterface) EchoOn(entry.PhoneId, index);
            }
            entry.Server = std::make_unique<sim::ObexFolderServer>(entry.PhoneId,
                                                                   DemoObexInterface, entry.Files);
        } else if (entry.Device) {
            entry.Node = sim::PlugDevice(*entry.Device);
        }
        entry.Plugged = true;
    }
    void Unplug(SimEntry& entry) {
        if (entry.PhoneId != 0) {
            sim::UnplugPhone(entry.PhoneId);
            if (entry.Server) {
                entry.Files = entry.Server->Files();
                entry.Server.reset();
            }
        } else {
            sim::UnplugDevice(entry.Node);
        }
        entry.Plugged = false;
    }

    CSimOutput& Output;
    std::vector<SimEntry> Entries;
};

}  // namespace

int RunSim(const SimRequest& request) {
    struct Wanted {
        unsigned Service;
        unsigned short Port;
    };
    std::vector<Wanted> bridges;
    for (const std::string& text : request.Bridges) {
        Wanted wanted{};
        std::string error;
        if (!ParseBridgeOption(text, wanted.Service, wanted.Port, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return ExitUsage;
        }
        bridges.push_back(wanted);
    }

    CatchInterrupt();
    CSimOutput output(request.Json);
    sim::Reset();
    // Module delays (settle time, driver waits) pass twenty times faster, as in the demo.
    winapi::SetTimeScale(0.05);
    CSimMachine machine(output);
    try {
        if (request.Replay.empty()) {
            machine.AddDemo();
        } else {
            machine.AddReplay(request.Replay);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "replay failed: %s\n", error.what());
        return ExitFailed;
    }

    IUnknown* unknown = nullptr;
    const HRESULT loaded = TavLoadModule(0, &unknown);
    if (FAILED(loaded)) {
        std::fprintf(stderr, "TavLoadModule failed: %s\n", ResultName(loaded).c_str());
        return ExitModuleLoad;
    }
    IMediaMM* media = nullptr;
    unknown->QueryInterface(IID_IMediaMM, reinterpret_cast<void**>(&media));
    unknown->Release();
    // Other usbmm commands attach here; it sees the device events the host prints.
    CSocketLibrary sockets;
    CAttachServer attach(media, [&output](const std::string& line) {
        output.Say("Attach", line, {{"line", line}});
    });
    CPrintingHost host([&output, &attach](const Report& report) {
        output.Emit(report);
        attach.Publish(report);
    });
    const HRESULT initialized = media->Initialize(&host);
    if (FAILED(initialized)) {
        ReportStartFailure(initialized);
        media->Release();
        return ExitCodeFor(initialized);
    }
    // The first pass reports the phones; the configured device follows after the settle
    // delay (250 ms here).
    Sleep(request.Replay.empty() ? 5000 : 8000);

    int status = ExitOk;
    std::vector<std::unique_ptr<CBridge>> running;
    for (const Wanted& wanted : bridges) {
        auto bridge = std::make_unique<CBridge>(
            media, 0, wanted.Service, [&output](const std::string& line) {
                output.Say("Bridge", line, {{"line", line}});
            });
        std::string error;
        const CListener::Outcome outcome = bridge->Start(request.Address, wanted.Port, error);
        if (outcome != CListener::Outcome::Listening) {
            status = ReportListenFailure(outcome, request.Address, wanted.Port, error);
            break;
        }
        output.Say("BridgeListening",
                   "bridge listening on " + bridge->Endpoint() + " for service " +
                       std::to_string(wanted.Service),
                   {{"address", request.Address},
                    {"port", bridge->Port()},
                    {"endpoint", bridge->Endpoint()},
                    {"service", wanted.Service}});
        running.push_back(std::move(bridge));
    }

    if (status == ExitOk) {
        std::string error;
        const CListener::Outcome outcome = attach.Start(request.Address, request.AttachPort, error);
        if (outcome == CListener::Outcome::Listening) {
            output.Say("AttachListening",
                       "attach at " + attach.Endpoint() + ": usbmm list --connect " +
                           attach.Endpoint() + " (or USBMM_CONNECT=" + attach.Endpoint() + ")",
                       {{"endpoint", attach.Endpoint()}, {"port", attach.Port()}});
        } else {
            status = ReportListenFailure(outcome, request.Address, request.AttachPort, error);
        }
    }
    if (status == ExitOk) {
        std::fprintf(stderr,
                     "usbmm sim: %s; commands: plug [NAME], unplug [NAME], list, snapshot FILE, "
                     "quit\n",
                     request.Seconds == 0 ? "running until Ctrl-C or quit"
                                          : ("running for " + std::to_string(request.Seconds) +
                                             " s (Ctrl-C or quit ends it)").c_str());
        CSimInput input;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(request.Seconds);
        while (!Interrupted() &&
               (request.Seconds == 0 || std::chrono::steady_clock::now() < deadline)) {
            // Wakes every 50 ms to see Ctrl-C and the time.
            const std::optional<std::string> line = input.Next(50);
            if (line && !machine.Command(*line, media)) break;
        }
    }
    attach.Stop();
    for (auto& bridge : running) bridge->Stop();
    running.clear();
    output.Say("Uninitialize", "Uninitialize: " + ResultName(media->Uninitialize()));
    media->Release();
    machine.UnplugAll();
    return status;
}

#endif
