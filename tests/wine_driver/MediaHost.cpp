#include "tests/wine_driver/MediaHost.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

std::string Narrow(BSTR text) {
    std::string narrow;
    if (text == nullptr) return narrow;
    for (UINT i = 0; i < SysStringLen(text); ++i) narrow += static_cast<char>(text[i]);
    return narrow;
}

}  // namespace

double NowMs() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return value;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return 1000.0 * static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

CMediaHost::CMediaHost() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path);
    folder.resize(folder.find_last_of('\\') + 1);
    Module = LoadLibraryA((folder + "TavUSBMM.dll").c_str());
    if (Module == nullptr) {
        ADD_FAILURE() << "TavUSBMM.dll does not load: " << GetLastError();
        return;
    }
    using Load = HRESULT(WINAPI*)(DWORD, IUnknown**);
    auto load = reinterpret_cast<Load>(
        reinterpret_cast<void*>(GetProcAddress(Module, "TavLoadModule")));
    IUnknown* unknown = nullptr;
    if (load == nullptr || FAILED(load(0, &unknown))) {
        ADD_FAILURE() << "TavLoadModule failed";
        return;
    }
    const HRESULT queried =
        unknown->QueryInterface(IID_IMediaMM, reinterpret_cast<void**>(&MediaObject));
    unknown->Release();
    if (FAILED(queried)) {
        ADD_FAILURE() << "no IMediaMM";
        MediaObject = nullptr;
        return;
    }
    const HRESULT started = Initialize();
    if (FAILED(started)) {
        ADD_FAILURE() << "Initialize failed: " << std::hex << started;
        MediaObject->Release();
        MediaObject = nullptr;
    }
}

CMediaHost::~CMediaHost() {
    if (MediaObject != nullptr) {
        EXPECT_EQ(Uninitialize(), S_OK);
        MediaObject->Release();
    }
    if (Module != nullptr) FreeLibrary(Module);
}

HRESULT CMediaHost::Initialize() {
    const HRESULT result = MediaObject->Initialize(this);
    std::lock_guard<std::mutex> hold(Lock);
    Started = Started || SUCCEEDED(result);
    return result;
}

HRESULT CMediaHost::Uninitialize() {
    {
        std::lock_guard<std::mutex> hold(Lock);
        if (!Started) return S_OK;
        Started = false;
    }
    return MediaObject->Uninitialize();
}

void CMediaHost::OnNotification(std::function<void(HostEvent::Kind, WORD)> hook) {
    std::lock_guard<std::mutex> hold(Lock);
    Hook = std::move(hook);
}

void CMediaHost::Record(HostEvent::Kind what, MM_DEVICE_INFO* device) {
    HostEvent event{what, 0, {}, {}, 0, NowMs()};
    if (device != nullptr) {
        event.DeviceId = device->DeviceId;
        event.Name = Narrow(device->Name);
        event.Identifier = Narrow(device->Identifier);
        event.StatusFlags = device->StatusFlags;
        // The receiver owns the record's texts.
        SysFreeString(device->Name);
        SysFreeString(device->Identifier);
        device->Name = nullptr;
        device->Identifier = nullptr;
    }
    std::function<void(HostEvent::Kind, WORD)> hook;
    {
        std::lock_guard<std::mutex> hold(Lock);
        Seen.push_back(event);
        Changed.notify_all();
        hook = Hook;
    }
    if (hook) hook(what, event.DeviceId);
}

HRESULT CMediaHost::DeviceArrived(DWORD, MM_DEVICE_INFO* device) {
    Record(HostEvent::Arrived, device);
    return S_OK;
}

HRESULT CMediaHost::DeviceRemoved(MM_DEVICE_INFO* device) {
    Record(HostEvent::Removed, device);
    return S_OK;
}

HRESULT CMediaHost::DeviceChanged(MM_DEVICE_INFO* device) {
    Record(HostEvent::Changed, device);
    return S_OK;
}

std::vector<HostEvent> CMediaHost::Events() {
    std::lock_guard<std::mutex> hold(Lock);
    return Seen;
}

size_t CMediaHost::CountOf(HostEvent::Kind what) {
    std::lock_guard<std::mutex> hold(Lock);
    size_t count = 0;
    for (const HostEvent& event : Seen) count += event.What == what ? 1 : 0;
    return count;
}

bool CMediaHost::WaitEvent(HostEvent::Kind what, size_t skip, DWORD limitMs, HostEvent* event) {
    std::unique_lock<std::mutex> hold(Lock);
    return Changed.wait_for(hold, std::chrono::milliseconds(limitMs), [&] {
        size_t seen = 0;
        for (const HostEvent& candidate : Seen) {
            if (candidate.What != what) continue;
            if (seen++ < skip) continue;
            if (event != nullptr) *event = candidate;
            return true;
        }
        return false;
    });
}

HRESULT CStreamSink::DataReceived(DWORD length, const BYTE* bytes) {
    {
        std::lock_guard<std::mutex> hold(Lock);
        Received.emplace_back(bytes, bytes + length);
        Changed.notify_all();
    }
    if (FrameHook) FrameHook();
    return S_OK;
}

HRESULT CStreamSink::ConnectionLost() {
    {
        std::lock_guard<std::mutex> hold(Lock);
        ++Lost;
        Changed.notify_all();
    }
    if (LossHook) LossHook();
    return S_OK;
}

std::vector<Bytes> CStreamSink::Frames() {
    std::lock_guard<std::mutex> hold(Lock);
    return Received;
}

unsigned CStreamSink::Losses() {
    std::lock_guard<std::mutex> hold(Lock);
    return Lost;
}

bool CStreamSink::WaitFrames(size_t count, DWORD limitMs) {
    std::unique_lock<std::mutex> hold(Lock);
    return Changed.wait_for(hold, std::chrono::milliseconds(limitMs),
                            [&] { return Received.size() >= count; });
}

bool CStreamSink::WaitLoss(DWORD limitMs) {
    std::unique_lock<std::mutex> hold(Lock);
    return Changed.wait_for(hold, std::chrono::milliseconds(limitMs), [&] { return Lost != 0; });
}

CServerSink::~CServerSink() {
    ReleaseStreams();
}

void CServerSink::ReleaseStreams() {
    std::vector<std::pair<DWORD, IDataStreamMM*>> kept;
    {
        std::lock_guard<std::mutex> hold(Lock);
        kept.swap(Incoming);
    }
    for (auto& [service, stream] : kept) stream->Release();
}

HRESULT CServerSink::IncomingConnection(DWORD service, IDataStreamMM* stream) {
    if (Hook) Hook(service, stream);
    stream->AddRef();
    EXPECT_EQ(stream->Advise(Events), S_OK);
    std::lock_guard<std::mutex> hold(Lock);
    Incoming.emplace_back(service, stream);
    Changed.notify_all();
    return S_OK;
}

IDataStreamMM* CServerSink::WaitIncoming(DWORD limitMs, DWORD* service) {
    std::unique_lock<std::mutex> hold(Lock);
    if (!Changed.wait_for(hold, std::chrono::milliseconds(limitMs),
                          [&] { return !Incoming.empty(); })) {
        return nullptr;
    }
    *service = Incoming.front().first;
    return Incoming.front().second;
}
