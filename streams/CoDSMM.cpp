#include "streams/CoDSMM.h"

#include <algorithm>
#include <cstring>

#include "module/AutoLock.h"
#include "module/Failure.h"
#include "module/Module.h"
#include "streams/ConnectionListener.h"
#include "streams/Registries.h"

namespace {

bool SameIid(REFIID a, REFIID b) {
    return std::memcmp(&a, &b, sizeof(IID)) == 0;
}

constexpr WORD StreamInfoFixedWord = 0xFF00;

}  // namespace

CCoDSMM::CCoDSMM() noexcept {
    InitializeCriticalSection(&EventsLock);
    CallEnded.reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
}

CCoDSMM::~CCoDSMM() {
    // Teardown ran already and every thread has left. A callback still set (a stream
    // destroyed without its teardown) goes now.
    if (StreamEvents != nullptr) StreamEvents->Release();
    DeleteCriticalSection(&EventsLock);
}

HRESULT STDMETHODCALLTYPE CCoDSMM::QueryInterface(REFIID iid, void** out) {
    return InternalQueryInterface(iid, out);
}
ULONG STDMETHODCALLTYPE CCoDSMM::AddRef() {
    return InternalAddRef();
}
ULONG STDMETHODCALLTYPE CCoDSMM::Release() {
    return InternalRelease();
}
HRESULT CCoDSMM::ObjectQueryInterface(REFIID iid, void** out) {
    return InternalQueryInterface(iid, out);
}
ULONG CCoDSMM::ObjectAddRef() {
    return InternalAddRef();
}
ULONG CCoDSMM::ObjectRelease() {
    return InternalRelease();
}

HRESULT CCoDSMM::InternalQueryInterface(REFIID iid, void** out) {
    void* face = nullptr;
    if (SameIid(iid, IID_IUnknown)) {
        face = static_cast<CCoBaseImpl*>(this);
    } else if (SameIid(iid, IID_IDataStreamMM)) {
        face = static_cast<IDataStreamMM*>(this);
    }
    if (face != nullptr && InternalAddRef() == 0) face = nullptr;
    *out = face;
    return face == nullptr ? E_NOINTERFACE : S_OK;
}

ULONG CCoDSMM::InternalAddRef() {
    ULONG count = 0;
    return Life.TryHold(&count) ? count : 0;
}

ULONG CCoDSMM::InternalRelease() {
    return Life.Leave();
}

bool CCoDSMM::TryHold() {
    return Life.TryHold();
}

void CCoDSMM::LeaveHold() {
    (void)Life.Leave();
}

void CCoDSMM::Destroy() noexcept {
    Life.Abandon();
}

void CCoDSMM::Teardown() noexcept {
    SwallowingBoundary([this] {
        // First out of the registries: a media stopping now must not reach a stream that is
        // going away, even while its threads still hold the memory.
        ConnectionRegistry.Remove(this);
        DescriptionRegistry.Remove(&RegisteredDescription);
        bool advised;
        {
            CAutoLock lock(&EventsLock);
            advised = StreamEvents != nullptr;
        }
        if (advised) (void)HostClose();
        {
            CAutoLock lock(&StateLock);
            IncomingMode = false;
        }
        (void)CConnectionImpl::Close();
    });
}

void CCoDSMM::Free() noexcept {
    delete this;
}

void CCoDSMM::OnOpened() noexcept {
    {
        CAutoLock lock(&EventsLock);
        LossReported = false;
    }
    // Fully built and open by now: a media stopping may reach the stream from here on.
    SwallowingBoundary([this] { ConnectionRegistry.Add(this); });
}

HRESULT STDMETHODCALLTYPE CCoDSMM::Advise(IUnknown* host) {
    return ReturningBoundary([this, host] {
        {
            CAutoLock lock(&EventsLock);
            if (StreamEvents != nullptr) ThrowModuleError(0x3609, 0);
        }
        if (!PassesPointerGuard(host)) ThrowModuleError(MM_CODE_INVALIDARG, 0);
        IStreamEventsMM* events = nullptr;
        const HRESULT result =
            host->QueryInterface(IID_IStreamEventsMM, reinterpret_cast<void**>(&events));
        CAutoLock lock(&EventsLock);
        StreamEvents = events;
        return result;
    });
}

HRESULT CCoDSMM::HostClose() {
    return ReturningBoundary([this] {
        // The threads stop first, so that no notification starts on a callback let go.
        (void)ResetConnection();
        ReleaseStreamEvents();
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE CCoDSMM::Send(DWORD count, const BYTE* bytes) {
    return ReturningBoundary([=, this] {
        {
            CAutoLock lock(&EventsLock);
            if (!PassesPointerGuard(StreamEvents)) ThrowModuleError(0x3608, 0);
        }
        if (count == 0 || !PassesPointerGuard(bytes)) ThrowModuleError(MM_CODE_INVALIDARG, 0);
        return SendChecked(count, bytes);
    });
}

HRESULT STDMETHODCALLTYPE CCoDSMM::GetInfo(MM_STREAM_INFO* info) {
    return ReturningBoundary([this, info] {
        if (info == nullptr) return MM_E_INVALIDARG;
        info->MediaType = ModuleMediaType;
        info->Service = GetService();
        info->DeviceId = GetDeviceId();
        info->FixedWord = StreamInfoFixedWord;
        return S_OK;
    });
}

template <class Call>
void CCoDSMM::CallHost(bool frame, Call&& call) {
    const DWORD self = GetCurrentThreadId();
    IStreamEventsMM* events;
    {
        CAutoLock lock(&EventsLock);
        events = StreamEvents;
        if (!PassesPointerGuard(events) || (frame && LossReported)) return;
        events->AddRef();
        CallingThreads.push_back(self);
    }
    // The memory stays for the call: this thread holds the stream (its reader or control
    // thread, a registry walk, the server object, or the host itself).
    SwallowingBoundary([&] { call(events); });
    events->Release();
    CAutoLock lock(&EventsLock);
    CallingThreads.erase(std::find(CallingThreads.begin(), CallingThreads.end(), self));
    if (CallEnded) SetEvent(CallEnded.get());
}

void CCoDSMM::ReleaseStreamEvents() {
    const DWORD self = GetCurrentThreadId();
    IStreamEventsMM* events;
    {
        CAutoLock lock(&EventsLock);
        events = StreamEvents;
        StreamEvents = nullptr;
    }
    // A call that another thread began before the callback went out ends first; one on this
    // thread (a Close from inside a notification) cannot be waited for.
    for (;;) {
        {
            CAutoLock lock(&EventsLock);
            const bool elsewhere = std::any_of(CallingThreads.begin(), CallingThreads.end(),
                                               [self](DWORD thread) { return thread != self; });
            if (!elsewhere || !CallEnded) break;
        }
        if (WaitForSingleObject(CallEnded.get(), ThreadStopWaitMs) != WAIT_OBJECT_0) break;
    }
    if (PassesPointerGuard(events)) events->Release();
}

void CCoDSMM::OnPacket(DWORD length, const BYTE* bytes) {
    CallHost(true, [=](IStreamEventsMM* events) { events->DataReceived(length, bytes); });
}

void CCoDSMM::OnConnectionLost() {
    {
        CAutoLock lock(&EventsLock);
        LossReported = true;
    }
    CallHost(false, [](IStreamEventsMM* events) { events->ConnectionLost(); });
}

HRESULT CCoDSMM::OnIncomingData(DWORD service) {
    SwallowingBoundary([this, service] {
        IServerEventsMM* events = nullptr;
        {
            // The server object lets go of the connection under this lock before it goes.
            CAutoLock lock(&StateLock);
            if (PassesPointerGuard(Listener)) events = Listener->TakeServerEvents();
        }
        if (events == nullptr) return;
        // The stream is an in-parameter of the call: the module holds it until the host
        // returns, whatever the host or a stop of server mode lets go meanwhile.
        if (Life.TryHold()) {
            SwallowingBoundary([&] {
                (void)events->IncomingConnection(service, static_cast<IDataStreamMM*>(this));
            });
            (void)Life.Leave();  // may close the stream on this thread; the thread's hold stays
        }
        events->Release();
    });
    return S_OK;
}
