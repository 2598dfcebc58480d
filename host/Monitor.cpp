#include "host/Monitor.h"

#include <cstdio>
#include <cstring>

#include "host/ExitCodes.h"
#include "host/Formatting.h"
#include "host/Interrupt.h"
#include "host/StartFailure.h"

std::string MonitorLine(std::chrono::system_clock::time_point when, const char* event,
                        const MM_DEVICE_INFO& device, bool json) {
    if (json) {
        nlohmann::json line = {{"time", UtcTimestamp(when)}, {"event", DeviceEventName(event)}};
        line.update(DeviceJson(device));
        return JsonLine(line);
    }
    char text[64];
    std::snprintf(text, sizeof text, " status %u", static_cast<unsigned>(device.StatusFlags));
    return UtcTimestamp(when) + " " + event + " " + DeviceIdText(device.DeviceId) + " \"" +
           PrintableText(NarrowText(device.Name)) + "\" \"" +
           PrintableText(NarrowText(device.Identifier)) + "\"" + text;
}

CMonitorHost::CMonitorHost(bool json, LineSink sink) : Json(json), Sink(std::move(sink)) {}

HRESULT STDMETHODCALLTYPE CMonitorHost::QueryInterface(REFIID iid, void** out) {
    if (std::memcmp(&iid, &IID_IUnknown, sizeof(IID)) == 0 ||
        std::memcmp(&iid, &IID_IMediaEventsMM, sizeof(IID)) == 0) {
        *out = static_cast<IMediaEventsMM*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CMonitorHost::AddRef() {
    return static_cast<ULONG>(++References);
}

ULONG STDMETHODCALLTYPE CMonitorHost::Release() {
    return static_cast<ULONG>(--References);
}

HRESULT STDMETHODCALLTYPE CMonitorHost::ModuleEvent(GUID, DWORD) {
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CMonitorHost::DeviceArrived(DWORD, MM_DEVICE_INFO* device) {
    Report("arrived", device);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CMonitorHost::DeviceRemoved(MM_DEVICE_INFO* device) {
    Report("removed", device);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CMonitorHost::DeviceChanged(MM_DEVICE_INFO* device) {
    Report("changed", device);
    return S_OK;
}

void CMonitorHost::Report(const char* event, const MM_DEVICE_INFO* device) {
    if (!Sink || device == nullptr) return;
    Sink(MonitorLine(std::chrono::system_clock::now(), event, *device, Json));
}

int RunMonitor(IMediaMM* media, unsigned seconds, bool json) {
    CMonitorHost host(json, [](const std::string& line) {
        std::fputs((line + "\n").c_str(), stdout);
        std::fflush(stdout);
    });
    const HRESULT result = media->Initialize(&host);
    if (SUCCEEDED(result)) {
        // Progress goes to stderr, so that stdout holds only the report lines.
        if (seconds == 0) {
            std::fprintf(stderr, "monitoring until Ctrl-C\n");
        } else {
            std::fprintf(stderr, "monitoring for %u s (Ctrl-C ends it)\n", seconds);
        }
        const bool interrupted = WaitForInterrupt(seconds);
        media->Uninitialize();
        media->Release();
        return interrupted ? ExitInterrupted : ExitOk;
    }
    ReportStartFailure(result);
    media->Release();
    return ExitCodeFor(result);
}
