#include "host/HostEvents.h"

#include <cstdio>
#include <cstring>

#include <string>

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

}  // namespace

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
    std::printf("module event %u\n", static_cast<unsigned>(value));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CPrintingHost::DeviceArrived(DWORD, MM_DEVICE_INFO* device) {
    PrintDevice("arrived", *device);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CPrintingHost::DeviceRemoved(MM_DEVICE_INFO* device) {
    PrintDevice("removed", *device);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CPrintingHost::DeviceChanged(MM_DEVICE_INFO* device) {
    PrintDevice("changed", *device);
    return S_OK;
}

std::string NarrowText(const WCHAR* text) {
    return Narrow(text);
}

void PrintDevice(const char* event, const MM_DEVICE_INFO& device) {
    std::printf("device %s: id 0x%04X name \"%s\" identifier \"%s\" status %u\n", event,
                device.DeviceId, Narrow(device.Name).c_str(),
                Narrow(device.Identifier).c_str(),
                static_cast<unsigned>(device.StatusFlags));
    std::fflush(stdout);
}

HRESULT PrintDeviceList(IMediaMM* media) {
    MM_DEVICE_LIST list;
    std::memset(&list, 0, sizeof(list));
    const HRESULT result = media->GetDeviceList(&list);
    if (FAILED(result)) return result;
    std::printf("device list: %u device(s)\n", list.EntryCount);
    for (WORD i = 0; i < list.EntryCount; ++i) {
        PrintDevice("listed", list.Entries[i]);
        SysFreeString(list.Entries[i].Name);
        SysFreeString(list.Entries[i].Identifier);
    }
    CoTaskMemFree(list.Entries);
    return result;
}
