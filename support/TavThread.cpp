#include "platform/TavTools.h"
#include "support/Boundary.h"

CTavThread::CTavThread()
    : ThreadSignalEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      ThreadStopEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      Thread(nullptr),
      Task(nullptr) {}

CTavThread::~CTavThread() {
    // The thread uses this object until it ends; never free it under a running thread.
    if (Thread) {
        SetEvent(ThreadStopEvent);
        WaitForSingleObject(Thread, INFINITE);
        CloseHandle(Thread);
    }
    if (ThreadStopEvent) CloseHandle(ThreadStopEvent);
    if (ThreadSignalEvent) CloseHandle(ThreadSignalEvent);
}

HRESULT CTavThread::TavStartThread(CTavThreadTask* task) {
    if (!ThreadSignalEvent || !ThreadStopEvent) return E_OUTOFMEMORY;
    if (Thread) {
        // A thread that outlived an earlier stop, or whose Run returned on its own.
        if (WaitForSingleObject(Thread, 0) != WAIT_OBJECT_0)
            return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
        CloseHandle(Thread);
        Thread = nullptr;
    }
    ResetEvent(ThreadStopEvent);
    Task = task ? task : this;
    Thread = CreateThread(nullptr, 0, ThreadMain, this, 0, nullptr);
    return Thread ? S_OK : LastErrorResult();
}

HRESULT CTavThread::TavStopThread(DWORD timeout) {
    if (!Thread) return S_OK;
    SetEvent(ThreadStopEvent);
    switch (WaitForSingleObject(Thread, timeout)) {
    case WAIT_OBJECT_0:
        CloseHandle(Thread);
        Thread = nullptr;
        return S_OK;
    case WAIT_TIMEOUT:
        return HRESULT_FROM_WIN32(ERROR_TIMEOUT);  // kept: a later stop waits again
    default:
        return LastErrorResult();
    }
}

DWORD WINAPI CTavThread::ThreadMain(LPVOID self) {
    CTavThreadTask* const task = static_cast<CTavThread*>(self)->Task;
    return static_cast<DWORD>(LibraryBoundary([task] { return task->Run(0); }));
}

HRESULT CTavThread::Run(DWORD) {
    const HANDLE events[] = {ThreadStopEvent, ThreadSignalEvent};
    for (;;) {
        const DWORD wait = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (wait == WAIT_OBJECT_0) return S_OK;
        if (wait != WAIT_OBJECT_0 + 1) return LastErrorResult();
        ResetEvent(ThreadSignalEvent);
        OnSignal(0);
    }
}

HRESULT CTavThread::OnSignal(DWORD) { return S_OK; }

HRESULT CTavThread::TavThreadTimeout(DWORD) { return S_OK; }
