#include "host/BridgeCommand.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "host/Bridge.h"
#include "host/ExitCodes.h"
#include "host/Formatting.h"
#include "host/Interrupt.h"
#include "host/ListCommand.h"
#include "host/Monitor.h"
#include "host/StartFailure.h"
#include "module/Results.h"

namespace {

// The monitor's lines and the bridge's, whole, in order. Any thread.
void PrintLine(const std::string& line) {
    static std::mutex printing;
    std::lock_guard<std::mutex> lock(printing);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The reason the device cannot be bridged, on stderr, as an exit code; ExitOk when it can.
int CheckDevice(IMediaMM* media, const BridgeRequest& request) {
    std::vector<ListedDevice> devices;
    const HRESULT result = ReadDeviceList(media, devices);
    const auto listed = std::find_if(devices.begin(), devices.end(), [&](const ListedDevice& d) {
        return d.DeviceId == request.Device;
    });
    const std::string device = DeviceIdText(static_cast<WORD>(request.Device));
    if (FAILED(result)) {
        std::fprintf(stderr, "GetDeviceList failed: %s\n", ResultName(result).c_str());
        return ExitCodeFor(result);
    }
    if (listed == devices.end()) {
        std::fprintf(stderr, "device %s is not listed: %s\n", device.c_str(),
                     ResultName(MM_E_DEVICE_NOT_FOUND).c_str());
        return ExitNoDevice;
    }
    if (std::find(listed->Services.begin(), listed->Services.end(), request.Service) ==
        listed->Services.end()) {
        std::fprintf(stderr, "device %s has no service %u: %s\n", device.c_str(),
                     static_cast<unsigned>(request.Service), ResultName(MM_E_NO_SERVICE).c_str());
        return ExitNoService;
    }
    return ExitOk;
}

// Listens and bridges until the time is up or Ctrl-C; an exit code.
int Bridge(IMediaMM* media, const BridgeRequest& request) {
    CSocketLibrary sockets;
    CBridge bridge(media, request.Device, request.Service,
                   [](const BridgeEvent& event) { PrintLine(event.Text); });
    std::string error = "no socket library";
    const CListener::Outcome outcome = sockets.Ready()
                                           ? bridge.Start(request.Address, request.Port, error)
                                           : CListener::Outcome::Failed;
    if (outcome != CListener::Outcome::Listening) {
        return ReportListenFailure(outcome, request.Address, request.Port, error);
    }
    PrintLine("bridge listening on " + bridge.Endpoint() + " for device " +
          DeviceIdText(static_cast<WORD>(request.Device)) + " service " +
          std::to_string(request.Service));
    const bool interrupted = WaitForInterrupt(request.Seconds);
    bridge.Stop();
    return interrupted ? ExitInterrupted : ExitOk;
}

}  // namespace

int ReportListenFailure(CListener::Outcome outcome, const std::string& address,
                        unsigned short port, const std::string& error) {
    // Port 0 is any port: the address alone is refused then.
    const std::string where = port == 0 ? address : address + ":" + std::to_string(port);
    switch (outcome) {
        case CListener::Outcome::BadAddress:
            std::fprintf(stderr, "cannot listen: %s\n", error.c_str());
            return ExitUsage;
        case CListener::Outcome::PortInUse:
            std::fprintf(stderr,
                         "cannot listen on %s: the port is in use by another program (%s); "
                         "choose another port, or 0 to have one picked\n",
                         where.c_str(), error.c_str());
            return ExitListen;
        case CListener::Outcome::Refused:
            std::fprintf(stderr,
                         "cannot listen on %s: the system refuses that address (%s); give an "
                         "address of this machine, such as 127.0.0.1 or ::1\n",
                         where.c_str(), error.c_str());
            return ExitListen;
        default:
            std::fprintf(stderr, "cannot listen on %s: %s\n", where.c_str(), error.c_str());
            return ExitFailed;
    }
}

int RunBridge(IMediaMM* media, const BridgeRequest& request) {
    // What the address's form tells is told before the module starts.
    CListener::Outcome refused = CListener::Outcome::Failed;
    std::string error;
    if (!CListener::Check(request.Address, refused, error)) {
        media->Release();
        return ReportListenFailure(refused, request.Address, request.Port, error);
    }
    CatchInterrupt();
    CMonitorHost host(false, PrintLine);
    const HRESULT result = media->Initialize(&host);
    if (FAILED(result)) {
        ReportStartFailure(result);
        media->Release();
        return ExitCodeFor(result);
    }
    int status = ExitInterrupted;
    // The first scan runs right after the start.
    if (!PauseUnlessInterrupted(2000)) {
        status = CheckDevice(media, request);
        if (status == ExitOk) status = Bridge(media, request);
    }
    media->Uninitialize();
    media->Release();
    return status;
}
