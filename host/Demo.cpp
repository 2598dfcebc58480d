#include "host/Demo.h"

#include <cstdio>

#ifdef _WIN32

int RunDemo(const char*, bool) {
    std::fprintf(stderr, "demo runs on the simulated machine of the Linux build; use list or "
                         "monitor here\n");
    return 2;
}

#else

#include <cstring>
#include <string>

#include "host/BridgeDemo.h"
#include "host/DemoMachine.h"
#include "host/Formatting.h"
#include "host/HostEvents.h"
#include "host/OpenCommand.h"
#include "host/ServeCommand.h"
#include "host/SnapshotCommand.h"
#include "host/Timeline.h"
#include "module/Exports.h"
#include "platform/HostInterfaces.h"
#include "platform/PhoneDriver.h"
#include "platform/TavTools.h"
#include "sim/Machine.h"
#include "winapi/timescale.h"

namespace {

// The media's record and the key its configurations are read from.
bool ReportModule(IMediaMM* media, CTimeline& timeline) {
    MM_MEDIA_INFO info;
    std::memset(&info, 0, sizeof(info));
    if (!timeline.Check(SUCCEEDED(media->GetMediaInfo(&info)), "GetMediaInfo failed")) {
        return false;
    }
    BSTR base = TavGetRegistryBase();
    const std::string registry = "HKEY_LOCAL_MACHINE\\" + NarrowText(base) + "Configurations\\";
    SysFreeString(base);
    const std::string name = NarrowText(info.DisplayName);
    SysFreeString(info.DisplayName);
    timeline.Add({"ModuleInfo",
                  "module: class id " + GuidText(info.ClassId) + " name \"" + name +
                      "\" media type " + std::to_string(info.MediaType) + "\nconfigurations " +
                      registry,
                  {{"classId", GuidText(info.ClassId)},
                   {"name", name},
                   {"mediaType", info.MediaType},
                   {"configurations", registry}}});
    return true;
}

void ReportResult(CTimeline& timeline, const char* call, HRESULT result) {
    timeline.Add({call, std::string(call) + ": " + ResultName(result),
                  {{"result", ResultName(result)}}});
}

// Said before the call, which returns once the windows have handled the change.
void Plug(CTimeline& timeline, const std::string& what) {
    timeline.Add({"Plug", "plug " + what, {{"what", what}}});
}

void Unplug(CTimeline& timeline, const std::string& what) {
    timeline.Add({"Unplug", "unplug " + what, {{"what", what}}});
}

}  // namespace

int RunDemo(const char* replayFile, bool json) {
    // Module delays (settle time, driver waits) pass twenty times faster.
    sim::Reset();
    winapi::SetTimeScale(0.05);
    if (replayFile != nullptr) return RunReplayDemo(replayFile);
    WriteDemoConfiguration();

    CTimeline timeline(json ? CTimeline::Form::Json : CTimeline::Form::Text);
    timeline.Step("start", "load the module and initialise it with a printing host (the "
                           "machine's time scale is 0.05: module delays pass 20 times faster)");
    IUnknown* unknown = nullptr;
    if (!timeline.Check(SUCCEEDED(TavLoadModule(0, &unknown)), "TavLoadModule failed")) return 1;
    IMediaMM* media = nullptr;
    unknown->QueryInterface(IID_IMediaMM, reinterpret_cast<void**>(&media));
    unknown->Release();
    CPrintingHost host(timeline.Sink());
    const HRESULT initialized = media->Initialize(&host);
    if (!ReportModule(media, timeline)) {
        media->Release();
        return 1;
    }
    ReportResult(timeline, "Initialize", initialized);
    if (!timeline.Check(SUCCEEDED(initialized), "the module did not start")) {
        media->Release();
        return 1;
    }
    for (const sim::WindowInfo& window : sim::Windows()) {
        timeline.Add({"Window",
                      "window \"" + window.Title + "\" of class " + window.ClassName +
                          " on thread " + std::to_string(window.OwnerThread) +
                          (window.Visible ? ", visible" : ", hidden"),
                      {{"title", window.Title},
                       {"class", window.ClassName},
                       {"thread", window.OwnerThread},
                       {"visible", window.Visible}}});
    }
    const std::size_t registrations = sim::DeviceNotifications();
    timeline.Add({"Notifications",
                  "device-notification registrations: " + std::to_string(registrations),
                  {{"count", registrations}}});

    // Each step waits for the device reports it causes, at most this long (real time).
    constexpr DWORD ReportWaitMs = 10000;
    unsigned events = 0;
    auto awaitReports = [&](unsigned count) {
        events += count;
        return timeline.Check(host.WaitForEvents(events, ReportWaitMs),
                              std::to_string(count) + " device report(s) missing");
    };

    timeline.Step("arrivals", "plug a composite phone: the pass stages, prepares, probes and "
                              "names it; then a configured device without the driver's "
                              "interfaces: reported after the 5000 ms settle delay");
    Plug(timeline, "phone 1234:00AB with six interfaces");
    const sim::PhoneId phone = sim::PlugPhone(DemoPhone());
    awaitReports(1);
    Plug(timeline, "device 2345:0031 (configuration DemoModem)");
    const sim::NodeId node = sim::PlugDevice(DemoModem());
    awaitReports(1);

    timeline.Step("services", "the device list with the services CheckService accepts; usbmm "
                              "open on the phone's OBEX service");
    PrintDeviceList(media, timeline.Sink());
    timeline.Check(DemoOpenStream(media, phone, DemoObexInterface, timeline.Sink()),
                   "the phone's answer did not come back");

    timeline.Step("obex", "usbmm bridge to the phone's OBEX service: an OpenOBEX client on TCP "
                          "browses the folder of the phone's OBEX server");
    DemoBridgeObex(media, phone, DemoObexInterface, timeline);

    timeline.Step("server", "usbmm serve: server mode for service 3; the phone opens its "
                            "SyncML session and the host gets the stream with its first frame");
    DemoServeMode(media, phone, DemoSyncClientInterface, timeline, [&] {
        timeline.Step("unplug", "unplug the phone with the SyncML stream open: the stream "
                                "reports ConnectionLost and the phone DeviceRemoved; the "
                                "configured device, still plugged, stays listed with its id");
        Unplug(timeline, "phone 1234:00AB");
        sim::UnplugPhone(phone);
        return awaitReports(1);
    });

    timeline.Step("unplug-device", "unplug the configured device: the scan after the "
                                       "settle delay removes its entry");
    Unplug(timeline, "device 2345:0031");
    sim::UnplugDevice(node);
    awaitReports(1);
    PrintDeviceList(media, timeline.Sink());

    timeline.Step("stop", "uninitialise");
    ReportResult(timeline, "Uninitialize", media->Uninitialize());
    media->Release();
    const std::size_t windows = sim::Windows().size();
    const std::size_t files = sim::OpenDeviceFiles();
    timeline.Add({"Left",
                  "left: " + std::to_string(windows) + " window(s), " + std::to_string(files) +
                      " open device file(s)",
                  {{"windows", windows}, {"openDeviceFiles", files}}});
    timeline.Check(windows == 0 && files == 0, "the module left windows or files open");
    return timeline.AllHappened() ? 0 : 1;
}

#endif
