#include "streams/CoDSMM.h"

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

CCoDSMM::CCoDSMM() noexcept = default;

CCoDSMM::~CCoDSMM() = default;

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
    if (out == nullptr) return E_POINTER;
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
        {
            CAutoLock lock(&StateLock);
            IncomingMode = false;
        }
        (void)HostClose();
    });
}

void CCoDSMM::Free() noexcept {
    delete this;
}

CNotificationGate::Generation CCoDSMM::OnOpened() noexcept {
    const CNotificationGate::Generation open = Gate.BeginOpen();
    // Fully built and open by now: a media stopping may reach the stream from here on.
    SwallowingBoundary([this] { ConnectionRegistry.Add(this); });
    return open;
}

HRESULT STDMETHODCALLTYPE CCoDSMM::Advise(IUnknown* host) {
    return ReturningBoundary([this, host] {
        // Reserved before the host's QueryInterface runs, so a second Advise meanwhile is
        // refused instead of storing a second callback.
        if (!Gate.Reserve()) ThrowModuleError(MM_CODE_ALREADY_ADVISED, DetailNone);
        if (!PassesPointerGuard(host)) {
            Gate.Attach(nullptr);
            ThrowModuleError(MM_CODE_INVALIDARG, DetailNone);
        }
        IStreamEventsMM* events = nullptr;
        const HRESULT result =
            host->QueryInterface(IID_IStreamEventsMM, reinterpret_cast<void**>(&events));
        Gate.Attach(SUCCEEDED(result) && PassesPointerGuard(events) ? events : nullptr);
        return result;
    });
}

HRESULT CCoDSMM::HostClose() {
    return ReturningBoundary([this] {
        // No notification starts from now on; the threads stop, the file closes, and the
        // call another thread may still have in the host ends, all within one wait.
        CWaitBudget budget(ThreadStopWaitMs);
        Gate.Shut();
        (void)CloseWithin(budget);
        (void)Gate.Close(budget);
        ForgetOpen();
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE CCoDSMM::Send(DWORD count, const BYTE* bytes) {
    return ReturningBoundary([=, this] {
        if (!Gate.Attached()) ThrowModuleError(MM_CODE_NOT_ADVISED, DetailNone);
        if (count == 0 || !PassesPointerGuard(bytes)) {
            ThrowModuleError(MM_CODE_INVALIDARG, DetailNone);
        }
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
void CCoDSMM::CallHost(CNotificationGate::Call kind, CNotificationGate::Generation open,
                       CWaitBudget& budget, Call&& call) {
    const CNotificationGate::CPass pass = Gate.Enter(kind, open, budget);
    if (!pass || pass.Target() == nullptr) return;
    // The memory stays for the call: this thread holds the stream (its reader or control
    // thread, a registry walk, the server object, or the host itself); the gate keeps the
    // module's reference on the callback until the pass ends.
    auto* events = static_cast<IStreamEventsMM*>(pass.Target());
    SwallowingBoundary([&] { call(events); });
}

void CCoDSMM::BeginFrames() noexcept {
    FramesOpen = Gate.Current();
}

void CCoDSMM::EndFrames() noexcept {
    FramesPass.reset();
}

void CCoDSMM::OnPacket(DWORD length, const BYTE* bytes) {
    if (!FramesPass || !Gate.FramesMayFollow(FramesOpen, FramesPass->Target())) {
        // Left first, so that a close or a loss waiting for it goes ahead.
        FramesPass.reset();
        CWaitBudget unbounded(INFINITE);
        FramesPass.emplace(Gate.Enter(CNotificationGate::Call::Frame, FramesOpen, unbounded));
    }
    if (!*FramesPass || FramesPass->Target() == nullptr) {
        FramesPass.reset();
        return;
    }
    // The memory stays for the call: the reader thread holds the stream; the gate keeps the
    // module's reference on the callback until the pass ends.
    auto* events = static_cast<IStreamEventsMM*>(FramesPass->Target());
    SwallowingBoundary([&] { events->DataReceived(length, bytes); });
}

void CCoDSMM::DeliverLoss(IUnknown* callback) noexcept {
    SwallowingBoundary([callback] { static_cast<IStreamEventsMM*>(callback)->ConnectionLost(); });
}

void CCoDSMM::OnConnectionLost(CNotificationGate::Generation open, CWaitBudget& budget) {
    CallHost(CNotificationGate::Call::Loss, open, budget,
             [](IStreamEventsMM* events) { events->ConnectionLost(); });
}

HRESULT CCoDSMM::OnIncomingData(DWORD service) {
    IServerEventsMM* events = nullptr;
    {
        // The server object lets go of the connection under this lock before it goes.
        CAutoLock lock(&StateLock);
        if (PassesPointerGuard(Listener)) events = Listener->TakeServerEvents();
    }
    if (events == nullptr) return S_OK;
    // The hand-over is one of the stream's notifications: it passes the same gate.
    CWaitBudget unbounded(INFINITE);
    const CNotificationGate::CPass pass =
        Gate.Enter(CNotificationGate::Call::HandOver, Gate.Current(), unbounded);
    // The stream is an in-parameter of the call: the module holds it until the host
    // returns, whatever the host or a stop of server mode lets go meanwhile.
    if (pass && Life.TryHold()) {
        SwallowingBoundary([&] {
            (void)events->IncomingConnection(service, static_cast<IDataStreamMM*>(this));
        });
        (void)Life.Leave();  // may close the stream on this thread; the thread's hold stays
    }
    events->Release();
    return S_OK;
}
