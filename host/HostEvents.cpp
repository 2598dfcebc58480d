#include "host/HostEvents.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/ListCommand.h"

namespace {

std::string Narrow(const WCHAR* text) {
    if (text == nullptr) return std::string();
    const int length = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) return std::string();
    std::string narrow(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, -1, narrow.data(), length, nullptr, nullptr);
    narrow.resize(static_cast<size_t>(length - 1));
    return narrow;
}

const char* StatusText(DWORD status) {
    switch (status) {
        case 0:
            return "driver interfaces: streams";
        case 1:
            return "hardware id, with a setup class: no streams";
        case 2:
            return "hardware id, no setup class: no streams";
        default:
            return "unknown";
    }
}

// The service numbers a stream can be opened on.
constexpr DWORD StreamServices[] = {0, 1, 2, 3, 4, 5, 128};

std::vector<DWORD> AcceptedServices(IMediaMM* media, WORD deviceId) {
    std::vector<DWORD> accepted;
    for (DWORD service : StreamServices) {
        if (media->CheckService(deviceId, service) == S_OK) accepted.push_back(service);
    }
    return accepted;
}

}  // namespace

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

std::string NarrowText(const WCHAR* text) {
    return Narrow(text);
}

std::string GuidText(const GUID& id) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1],
                  id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
    return text;
}

std::string PrintableText(const std::string& text) {
    std::string shown;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string DeviceEventName(const char* event) {
    std::string kind = std::string("Device") + event;
    kind[6] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[6])));
    return kind;
}

Report DeviceReport(const char* event, const MM_DEVICE_INFO& device) {
    char text[96];
    std::snprintf(text, sizeof text, "\" status %u (%s)", static_cast<unsigned>(device.StatusFlags),
                  StatusText(device.StatusFlags));
    return {DeviceEventName(event),
            std::string("device ") + event + ": id " + DeviceIdText(device.DeviceId) + " name \"" +
                PrintableText(Narrow(device.Name)) + "\" identifier \"" +
                PrintableText(Narrow(device.Identifier)) + text,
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
        const std::vector<DWORD> services = AcceptedServices(media, list.Entries[i].DeviceId);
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
