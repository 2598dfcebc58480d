// The host tool's callback object: reports every device event the module reports.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "host/Report.h"
#include "platform/HostInterfaces.h"

class CPrintingHost : public IMediaEventsMM {
public:
    explicit CPrintingHost(ReportSink sink = PrintReport);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // Called on the module's monitor thread.
    HRESULT STDMETHODCALLTYPE ModuleEvent(GUID classId, DWORD value) override;
    HRESULT STDMETHODCALLTYPE DeviceArrived(DWORD mediaType, MM_DEVICE_INFO* device) override;
    HRESULT STDMETHODCALLTYPE DeviceRemoved(MM_DEVICE_INFO* device) override;
    HRESULT STDMETHODCALLTYPE DeviceChanged(MM_DEVICE_INFO* device) override;

    // Any thread: blocks until `count` device events have been reported since this host was
    // made, at most `milliseconds` (real time); false when they did not come.
    bool WaitForEvents(unsigned count, DWORD milliseconds);

private:
    void Printed(const char* event, const MM_DEVICE_INFO& device);

    const ReportSink Sink;
    std::atomic<long> References{0};
    std::mutex EventsLock;
    std::condition_variable EventPrinted;
    unsigned Events = 0;  // under EventsLock
};

// Reads the media's device list and reports its size, then each device with the services
// CheckService accepts for it; the list's result. Host's thread; calls into the module.
HRESULT PrintDeviceList(IMediaMM* media, const ReportSink& sink = PrintReport);
// A device event ("arrived", "removed", ...) with the record's fields.
Report DeviceReport(const char* event, const MM_DEVICE_INFO& device);
