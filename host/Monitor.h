// usbmm monitor [SECONDS] [--json]: one timestamped line per arrival, change and removal the
// module reports, until the time is up or Ctrl-C.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "platform/HostInterfaces.h"

// "2026-12-23T23:50:01.123Z ..." or {"time":..., "event":..., device fields}.
std::string MonitorLine(std::chrono::system_clock::time_point when, const char* event,
                        const MM_DEVICE_INFO& device, bool json);

// The host's callback object for a monitor: hands each report's line to `sink` (none: the
// reports are dropped, as `list` wants). Reports come on the module's monitor thread; the
// sink is called there, one report at a time.
class CMonitorHost final : public IMediaEventsMM {
public:
    using LineSink = std::function<void(const std::string& line)>;
    CMonitorHost(bool json, LineSink sink);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE ModuleEvent(GUID classId, DWORD value) override;
    HRESULT STDMETHODCALLTYPE DeviceArrived(DWORD mediaType, MM_DEVICE_INFO* device) override;
    HRESULT STDMETHODCALLTYPE DeviceRemoved(MM_DEVICE_INFO* device) override;
    HRESULT STDMETHODCALLTYPE DeviceChanged(MM_DEVICE_INFO* device) override;

private:
    void Report(const char* event, const MM_DEVICE_INFO* device);

    const bool Json;
    const LineSink Sink;
    std::atomic<long> References{0};  // the host owns the object; the count is the module's
};

// Takes over the caller's reference to `media`: initialises it with a monitor host that
// prints to stdout, waits `seconds` (0: until Ctrl-C) and uninitialises. Host's main
// thread; blocks. An ExitCode; ExitInterrupted when Ctrl-C ended it.
int RunMonitor(IMediaMM* media, unsigned seconds, bool json);
