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
    : Monitor(RefreshEvent, HardwareEvent, Removals),
      Discovery(*this, Removals, StopEvent),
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
        EnterHold();  // the window thread's, left at the end of Run
        if (FAILED(TavStartThread(nullptr))) {
            // Also a window thread of an earlier start that outlived its stop.
            LeaveHold();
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

void CMediaImpl::EnumerateDevices() {
    SwallowingBoundary([this] { Discovery.Pass(); });
}

void CMediaImpl::OnHardwareChange() {
    WaitTimeout = SettleDelayMs;
}

void CMediaImpl::OnWaitTimeout() {
    SwallowingBoundary([this] { Scan.Run(Configurations); });
    WaitTimeout = INFINITE;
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
