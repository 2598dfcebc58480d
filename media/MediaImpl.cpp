#include "media/MediaImpl.h"

#include "module/Failure.h"

std::atomic<CMediaImpl*> ActiveMedia{nullptr};
std::mutex ActiveMediaLock;

namespace {
constexpr DWORD WindowStartWaitMs = 15000;
constexpr DWORD WindowThreadStopWaitMs = 5000;
}  // namespace

CMediaImpl::CMediaImpl()
    : NotifyWindow(nullptr),
      NotifyHandle(nullptr),
      NotifyEnabled(false),
      WindowReadyEvent(nullptr),
      WindowFailedEvent(nullptr) {
    {
        std::lock_guard<std::mutex> lock(ActiveMediaLock);
        ActiveMedia = this;
    }
    SwallowingBoundary([this] {
        WindowReadyEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        WindowFailedEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    });
}

CMediaImpl::~CMediaImpl() {
    {
        std::lock_guard<std::mutex> lock(ActiveMediaLock);
        ActiveMedia = nullptr;
    }
    // The window thread holds the object while it runs Run, so by now it has left it; this
    // only ends a thread its owner never stopped.
    (void)TavStopThread(WindowThreadStopWaitMs);
    SwallowingBoundary([this] {
        for (HANDLE* event : {&WindowReadyEvent, &WindowFailedEvent}) {
            if (*event != nullptr) CloseHandle(*event);
            *event = nullptr;
        }
    });
    NotifyEnabled = false;
}

HRESULT CMediaImpl::BeforeStart() {
    return ReturningBoundary([this] {
        EnterThreadHold();  // the window thread's, left at the end of Run
        if (FAILED(TavStartThread(nullptr))) {
            // Also a window thread of an earlier start that outlived its stop.
            LeaveThreadHold();
            ThrowModuleError(MM_CODE_START_FAILED, 0);
        }
        ResetEvent(WindowReadyEvent);
        ResetEvent(WindowFailedEvent);
        SetEvent(ThreadSignalEvent);
        const HANDLE handOver[2] = {WindowReadyEvent, WindowFailedEvent};
        if (WaitForMultipleObjects(2, handOver, FALSE, WindowStartWaitMs) != WAIT_OBJECT_0) {
            ThrowModuleError(MM_CODE_START_FAILED, 0);
        }
        if (NotifyWindow == nullptr) ThrowModuleError(MM_CODE_START_FAILED, 0);
        NotifyEnabled = true;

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
        NotifyEnabled = false;
        // A window thread still running past the limit tears its window down itself when it
        // ends; without the handle it would leave the window class registered for good.
        if (SUCCEEDED(stopped)) NotifyWindow = nullptr;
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
