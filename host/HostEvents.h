// The host tool's callback object: prints every device event the module reports.
#pragma once

#include <atomic>

#include "platform/HostInterfaces.h"

class CPrintingHost : public IMediaEventsMM {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // Called on the module's monitor thread.
    HRESULT STDMETHODCALLTYPE ModuleEvent(GUID classId, DWORD value) override;
    HRESULT STDMETHODCALLTYPE DeviceArrived(DWORD mediaType, MM_DEVICE_INFO* device) override;
    HRESULT STDMETHODCALLTYPE DeviceRemoved(MM_DEVICE_INFO* device) override;
    HRESULT STDMETHODCALLTYPE DeviceChanged(MM_DEVICE_INFO* device) override;

private:
    std::atomic<long> References{0};
};

#include <string>

// A wide text in the ANSI code page; null gives the empty text.
std::string NarrowText(const WCHAR* text);
// Reads the media's device list and prints one line per device; the list's result.
HRESULT PrintDeviceList(IMediaMM* media);
// The record's fields on one line.
void PrintDevice(const char* event, const MM_DEVICE_INFO& device);
