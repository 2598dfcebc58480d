#include "media/MediaBase.h"

#include "media/ProcessRegistries.h"
#include "module/AutoLock.h"
#include "module/Failure.h"
#include "module/ThreadStack.h"
#include "streams/ServerObject.h"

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
        InitializeCriticalSection(&OpenLock);
        InitializeCriticalSection(&ServerLock);
        StateListenerRegistry.Add(this);
    });
}

CMediaBase::~CMediaBase() {
    // Holders keep the object until every thread on it has left; a monitor handle still
    // kept here belongs to a thread that is past its last use of the object.
    SwallowingBoundary([this] {
        StateListenerRegistry.Remove(this);
        for (HANDLE event : {StopEvent, RefreshEvent, RescanEvent, HardwareEvent}) {
            if (event != nullptr) CloseHandle(event);
        }
        // Only objects that a start of server mode racing with Stop left behind.
        ReleaseServerObjects(ServerObjects);
        DeleteCriticalSection(&OpenLock);
        DeleteCriticalSection(&ServerLock);
    });
}

bool CMediaBase::TryHold() {
    LONG count = Holders.load();
    do {
        if (count == 0) return false;
    } while (!Holders.compare_exchange_weak(count, count + 1));
    return true;
}

void CMediaBase::LeaveHold() noexcept {
    if (Holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // No walk reaches the media once it is out of the registry, before any of it goes.
    SwallowingBoundary([this] { StateListenerRegistry.Remove(this); });
    OnLastHolderLeft();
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
        EnterHold();  // the monitor's, left as its last step
        MonitorThread = CreateThread(nullptr, ModuleThreadStack, &CMediaBase::MonitorRoutine, this,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, &MonitorThreadId);
        if (MonitorThread == nullptr) {
            LeaveHold();
            ThrowModuleError(MM_CODE_START_FAILED, 0);
        }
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
        std::vector<CServerObject*> objects;
        {
            CAutoLock lock(&ServerLock);
            objects.swap(ServerObjects);
        }
        ReleaseServerObjects(objects);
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
    auto* self = static_cast<CMediaBase*>(media);
    if (SwallowingBoundary([self] { self->MonitorLoop(); })) {
        self->OnMonitorExit();
    }
    self->LeaveHold();  // may free the media: nothing of it is touched after this
    return 0;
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
