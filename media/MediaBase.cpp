#include "media/MediaBase.h"

#include "module/AutoLock.h"
#include "module/Failure.h"
#include "module/ImageHold.h"
#include "module/ThreadStack.h"
#include "streams/Registries.h"

CMediaBase::CMediaBase()
    : Running(false),
      MonitorThread(nullptr),
      MonitorThreadId(0),
      StopEvent(nullptr),
      RefreshEvent(nullptr),
      RescanEvent(nullptr),
      HardwareEvent(nullptr),
      WaitTimeout(INFINITE) {
    SwallowingBoundary([this] {
        StopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        RefreshEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        RescanEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HardwareEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        (void)Life.TryHold();  // the creator's reference
        StateListenerRegistry.Add(this);
    });
}

CMediaBase::~CMediaBase() {
    // The life keeps the object until every thread on it has left; a monitor handle still
    // kept here belongs to a thread that is past its last use of the object.
    SwallowingBoundary([this] {
        StateListenerRegistry.Remove(this);
        for (HANDLE event : {StopEvent, RefreshEvent, RescanEvent, HardwareEvent}) {
            if (event != nullptr) CloseHandle(event);
        }
    });
}

ULONG CMediaBase::HoldReference() noexcept {
    if (!CreatorReferenceTaken.exchange(true)) return Life.TornDown() ? 0 : 1;
    ULONG count = 0;
    return Life.TryHold(&count) ? count : 0;
}

bool CMediaBase::TryHold() {
    return Life.TryHold();
}

void CMediaBase::LeaveHold() noexcept {
    (void)Life.Leave();
}

void CMediaBase::Teardown() noexcept {
    // A host that drops its last reference without Uninitialize (or from inside a report on
    // the monitor thread) leaves threads running on the object; stop them, bounded.
    if (IsRunning()) (void)Stop();
    // No walk reaches the media once it is out of the registry, before any of it goes.
    SwallowingBoundary([this] { StateListenerRegistry.Remove(this); });
}

void CMediaBase::Free() noexcept {
    OnLastHolderLeft();
}

void CMediaBase::ReleaseAfterMonitor(IUnknown* reference) noexcept {
    if (reference == nullptr) return;
    AfterMonitor = reference;
    if (MonitorAlive) return;
    if (IUnknown* left = AfterMonitor.exchange(nullptr)) left->Release();
}

bool CMediaBase::WaitForExitingMonitor(DWORD limit) {
    if (!ExitingMonitor) return true;
    if (GetCurrentThreadId() == MonitorThreadId) return false;
    if (WaitForSingleObject(ExitingMonitor.get(), limit) != WAIT_OBJECT_0) return false;
    ExitingMonitor.reset();
    return true;
}

HRESULT CMediaBase::Start() {
    return ReturningBoundary([this] {
        // A monitor left over from the last stop still sees StopEvent and may still use what
        // BeforeStart replaces; let it finish first. It cannot wait for itself.
        if (!WaitForExitingMonitor()) ThrowModuleError(MM_CODE_START_FAILED, 0);
        const HRESULT before = BeforeStart();
        if (FAILED(before)) return before;
        ResetEvent(StopEvent);
        EnterThreadHold();  // the monitor's, left as its last step
        MonitorAlive = true;
        MonitorThread = CreateThread(nullptr, ModuleThreadStack, &CMediaBase::MonitorRoutine, this,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, &MonitorThreadId);
        if (MonitorThread == nullptr) {
            MonitorAlive = false;
            LeaveThreadHold();
            ThrowModuleError(MM_CODE_START_FAILED, 0);
        }
        ServerMode.Open();
        Running = true;
        return AfterStart();
    });
}

HRESULT CMediaBase::Stop() {
    return ReturningBoundary([this] {
        (void)BeforeStop();
        CloseAllConnections();
        SetEvent(StopEvent);
        if (MonitorThread != nullptr) {
            // On the monitor thread itself (a host calling back from a notification) there
            // is nothing to wait for: it ends once the notification returns.
            const bool onMonitor = GetCurrentThreadId() == MonitorThreadId;
            if (!onMonitor &&
                WaitForSingleObject(MonitorThread, MonitorStopWaitMs) == WAIT_OBJECT_0) {
                CloseHandle(MonitorThread);
            } else {
                ExitingMonitor.reset(MonitorThread);
            }
            MonitorThread = nullptr;
        }
        ResetEvent(RefreshEvent);
        ResetEvent(RescanEvent);
        ServerMode.Close();
        Running = false;
        return AfterStop();
    });
}

HRESULT CMediaBase::BeforeStart() {
    return S_OK;
}
HRESULT CMediaBase::AfterStart() {
    return S_OK;
}
HRESULT CMediaBase::BeforeStop() {
    return S_OK;
}
HRESULT CMediaBase::AfterStop() {
    return S_OK;
}

void CMediaBase::OnMonitorStart() {
    SwallowingBoundary([this] { SetEvent(RefreshEvent); });
}

void CMediaBase::OnMonitorExit() {
    SwallowingBoundary([this] {
        RemoveAllDevices();
        ResetEvent(StopEvent);
    });
}

HRESULT CMediaBase::RequestRefresh() {
    SetEvent(RescanEvent);
    return S_OK;
}

HRESULT CMediaBase::OnModuleEvent(DWORD) {
    return E_FAIL;
}

void CMediaBase::EnumerateDevices() {
    PureVirtualCall();
}

void CMediaBase::OnWaitTimeout() {
    SetEvent(RefreshEvent);
}

void CMediaBase::OnHardwareChange() {}

HRESULT CMediaBase::CheckService(DWORD deviceId, DWORD) {
    return ReturningBoundary([this, deviceId] {
        if (FindDeviceById(deviceId) == nullptr) ThrowResult(MM_E_DEVICE_NOT_FOUND);
        return S_OK;
    });
}

HRESULT CMediaBase::StartServer(DWORD, IUnknown*) {
    return static_cast<HRESULT>(PureVirtualCall());
}

HRESULT CMediaBase::StopServer(DWORD) {
    return static_cast<HRESULT>(PureVirtualCall());
}

HRESULT CMediaBase::OnDevicesChanged() {
    if (Running) SetEvent(RefreshEvent);
    return S_OK;
}

DWORD WINAPI CMediaBase::MonitorRoutine(LPVOID media) {
    CImageHold image;
    auto* self = static_cast<CMediaBase*>(media);
    if (SwallowingBoundary([self] { self->MonitorLoop(); })) {
        self->OnMonitorExit();
    }
    // Whichever of this and ReleaseAfterMonitor comes second lets the reference go.
    self->MonitorAlive = false;
    if (IUnknown* reference = self->AfterMonitor.exchange(nullptr)) reference->Release();
    self->LeaveThreadHold();  // may free the media: nothing of it is touched after this
    return image.EndThread(0);
}

void CMediaBase::MonitorLoop() {
    const HANDLE events[4] = {StopEvent, RefreshEvent, RescanEvent, HardwareEvent};
    OnMonitorStart();
    for (;;) {
        const DWORD result = WaitForMultipleObjects(4, events, FALSE, WaitTimeout);
        if (result == WAIT_OBJECT_0 || result == WAIT_FAILED) return;
        if (result == WAIT_OBJECT_0 + 1) {
            if (!ResetEvent(RefreshEvent)) return;
            ScanCycle();
        } else if (result == WAIT_OBJECT_0 + 2) {
            ScanCycle();
            if (!ResetEvent(RescanEvent)) return;
        } else if (result == WAIT_OBJECT_0 + 3) {
            const BOOL reset = ResetEvent(HardwareEvent);
            OnHardwareChange();
            if (!reset) return;
        } else if (result == WAIT_TIMEOUT) {
            OnWaitTimeout();
        }
    }
}

void CMediaBase::ScanCycle() {
    MarkAllAbsent();
    EnumerateDevices();
    RemoveAbsentDevices();
}
