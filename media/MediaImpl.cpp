#include "media/MediaImpl.h"

#include "devices/InterfaceProbe.h"
#include "module/AutoLock.h"
#include "module/Failure.h"

namespace {
constexpr DWORD WindowStartWaitMs = 15000;
constexpr DWORD WindowThreadStopWaitMs = 5000;
constexpr DWORD SettleDelayMs = 5000;
}  // namespace

CMediaImpl::CMediaImpl()
    : Monitor(RefreshEvent, HardwareEvent, Removals, Arrivals),
      Discovery(*this, Removals, Arrivals, StopEvent, RefreshEvent, OpenTurn),
      Scan(*this, RefreshEvent),
      WindowReadyEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      WindowFailedEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

CMediaImpl::~CMediaImpl() {
    // The window thread holds the object while it runs Run, so by now it has left it; this
    // only ends a thread its owner never stopped.
    (void)TavStopThread(WindowThreadStopWaitMs);
    Monitor.Enable(false);
}

HRESULT CMediaImpl::BeforeStart() {
    return ReturningBoundary([this] {
        EnterThreadHold();  // the window thread's, left at the end of Run
        if (FAILED(TavStartThread(nullptr))) {
            // Also a window thread of an earlier start that outlived its stop.
            LeaveThreadHold();
            ThrowModuleError(MM_CODE_START_FAILED, DetailNone);
        }
        ResetEvent(WindowReadyEvent.get());
        ResetEvent(WindowFailedEvent.get());
        SetEvent(ThreadSignalEvent);
        const HANDLE handOver[2] = {WindowReadyEvent.get(), WindowFailedEvent.get()};
        if (WaitForMultipleObjects(2, handOver, FALSE, WindowStartWaitMs) != WAIT_OBJECT_0) {
            ThrowModuleError(MM_CODE_START_FAILED, DetailNone);
        }
        if (Monitor.Window() == nullptr) ThrowModuleError(MM_CODE_START_FAILED, DetailNone);
        Monitor.Enable(true);

        Configurations = ReadConfigurations();
        if (!Configurations.empty()) SetEvent(HardwareEvent);
        return S_OK;
    });
}

HRESULT CMediaImpl::AfterStart() {
    return S_OK;
}

HRESULT CMediaImpl::BeforeStop() {
    return ReturningBoundary([this] {
        const HRESULT stopped = TavStopThread(WindowThreadStopWaitMs);
        Monitor.Enable(false);
        return stopped;
    });
}

HRESULT CMediaImpl::AfterStop() {
    return ReturningBoundary([this] {
        // A lingering monitor may still read them; the next start or the destructor, which
        // wait for it, drop them then.
        if (!MonitorLingering()) Configurations.clear();
        return S_OK;
    });
}

HRESULT CMediaImpl::RequestRefresh() {
    return S_OK;
}

void CMediaImpl::OnMonitorExit() {
    Discovery.Forget();
    RetryPending = false;
    RetryPassRequested = false;
    SettleArmed = false;
    CMediaBase::OnMonitorExit();
}

void CMediaImpl::EnumerateDevices() {
    SwallowingBoundary([this] { Discovery.Pass(); });
    const DWORD now = GetTickCount();
    // A pass that a device change brought restarts the settle delay, as every monitor event
    // does; one that only a retry brought does not.
    if (SettleArmed && !RetryPassRequested) SettleDeadline = now + SettleDelayMs;
    RetryPassRequested = false;
    const DWORD next = Discovery.NextPassIn();
    RetryPending = next != INFINITE;
    RetryAt = now + (RetryPending ? next : 0);
    PlanWait();
}

void CMediaImpl::OnHardwareChange() {
    SettleArmed = true;
    SettleDeadline = GetTickCount() + SettleDelayMs;
    PlanWait();
}

void CMediaImpl::OnWaitTimeout() {
    const DWORD now = GetTickCount();
    if (SettleArmed && static_cast<LONG>(now - SettleDeadline) >= 0) {
        SwallowingBoundary([this] { Scan.Run(Configurations); });
        SettleArmed = false;
    }
    if (RetryPending && static_cast<LONG>(now - RetryAt) >= 0) {
        RetryPending = false;
        RetryPassRequested = true;
        SetEvent(RefreshEvent);
    }
    PlanWait();
}

namespace {
DWORD LeftUntil(DWORD deadline, DWORD now) {
    const LONG left = static_cast<LONG>(deadline - now);
    return left > 0 ? static_cast<DWORD>(left) : 0;
}
}  // namespace

void CMediaImpl::PlanWait() {
    const DWORD now = GetTickCount();
    DWORD limit = SettleArmed ? LeftUntil(SettleDeadline, now) : INFINITE;
    if (RetryPending) {
        const DWORD retry = LeftUntil(RetryAt, now);
        if (retry < limit) limit = retry;
    }
    WaitTimeout = limit;
}

HRESULT CMediaImpl::CheckService(DWORD deviceId, DWORD service) {
    return ReturningBoundary([this, deviceId, service] {
        DEVICE_DESCRIPTION description;
        {
            // The monitor thread may remove the device meanwhile: copy it under the lock.
            CAutoLock lock(&ListLock);
            CDevice* device = FindDeviceById(deviceId);
            if (!PassesPointerGuard(device)) ThrowResult(MM_E_DEVICE_NOT_FOUND);
            device->GetDescription(description);
        }
        if (!OffersService(description, service)) ThrowResult(MM_E_NO_SERVICE);
        return S_OK;
    });
}
