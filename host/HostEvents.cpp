#include "host/HostEvents.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/Formatting.h"

CPrintingHost::CPrintingHost(ReportSink sink) : Sink(std::move(sink)) {}

HRESULT STDMETHODCALLTYPE CPrintingHost::QueryInterface(REFIID iid, void** out) {
    if (std::memcmp(&iid, &IID_IUnknown, sizeof(IID)) == 0 ||
        std::memcmp(&iid, &IID_IMediaEventsMM, sizeof(IID)) == 0) {
        *out = static_cast<IMediaEventsMM*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CPrintingHost::AddRef() {
    return static_cast<ULONG>(++References);
}

ULONG STDMETHODCALLTYPE CPrintingHost::Release() {
    return static_cast<ULONG>(--References);
}

HRESULT STDMETHODCALLTYPE CPrintingHost::ModuleEvent(GUID, DWORD value) {
    Sink({"ModuleEvent", "module event " + std::to_string(value), {{"value", value}}});
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CPrintingHost::DeviceArrived(DWORD, MM_DEVICE_INFO* device) {
    Printed("arrived", *device);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CPrintingHost::DeviceRemoved(MM_DEVICE_INFO* device) {
    Printed("removed", *device);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CPrintingHost::DeviceChanged(MM_DEVICE_INFO* device) {
    Printed("changed", *device);
    return S_OK;
}

void CPrintingHost::Printed(const char* event, const MM_DEVICE_INFO& device) {
    Sink(DeviceReport(event, device));
    std::lock_guard<std::mutex> lock(EventsLock);
    ++Events;
    EventPrinted.notify_all();
}

bool CPrintingHost::WaitForEvents(unsigned count, DWORD milliseconds) {
    std::unique_lock<std::mutex> lock(EventsLock);
    return EventPrinted.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                 [&] { return Events >= count; });
}

Report DeviceReport(const char* event, const MM_DEVICE_INFO& device) {
    char text[96];
    std::snprintf(text, sizeof text, "\" status %u (%s)", static_cast<unsigned>(device.StatusFlags),
                  StatusSentence(device.StatusFlags));
    return {DeviceEventName(event),
            std::string("device ") + event + ": id " + DeviceIdText(device.DeviceId) + " name \"" +
                PrintableText(NarrowText(device.Name)) + "\" identifier \"" +
                PrintableText(NarrowText(device.Identifier)) + text,
            DeviceJson(device)};
}

HRESULT PrintDeviceList(IMediaMM* media, const ReportSink& sink) {
    MM_DEVICE_LIST list;
    std::memset(&list, 0, sizeof(list));
    const HRESULT result = media->GetDeviceList(&list);
    if (FAILED(result)) return result;
    sink({"DeviceList", "device list: " + std::to_string(list.EntryCount) + " device(s)",
          {{"count", list.EntryCount}}});
    for (WORD i = 0; i < list.EntryCount; ++i) {
        Report listed = DeviceReport("listed", list.Entries[i]);
        const std::vector<DWORD> services = ServicesOf(media, list.Entries[i].DeviceId);
        listed.Text += "\n    services";
        for (DWORD service : services) listed.Text += " " + std::to_string(service);
        listed.Fields["services"] = services;
        sink(listed);
        SysFreeString(list.Entries[i].Name);
        SysFreeString(list.Entries[i].Identifier);
    }
    CoTaskMemFree(list.Entries);
    return result;
}
