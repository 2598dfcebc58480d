#include "platform/TavTools.h"

#include "module/ImageHold.h"
#include "module/ThreadStack.h"
#include "support/Boundary.h"

CTavThread::CTavThread()
    : ThreadSignalEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      ThreadStopEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      Thread(nullptr),
      Task(nullptr),
      ThreadId(0) {}

CTavThread::~CTavThread() {
    // The owner keeps this object until the thread has ended; what is left to wait for is
    // at most the thread's last steps, so the wait is bounded and never for itself.
    if (Thread) {
        SetEvent(ThreadStopEvent);
        if (GetCurrentThreadId() != ThreadId) WaitForSingleObject(Thread, StopLimit);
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
    Thread = CreateThread(nullptr, ModuleThreadStack, ThreadMain, this,
                          STACK_SIZE_PARAM_IS_A_RESERVATION, &ThreadId);
    return Thread ? S_OK : LastErrorResult();
}

HRESULT CTavThread::TavStopThread(DWORD timeout) {
    if (!Thread) return S_OK;
    SetEvent(ThreadStopEvent);
    if (GetCurrentThreadId() == ThreadId) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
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
    CImageHold image;
    CTavThreadTask* const task = static_cast<CTavThread*>(self)->Task;
    DWORD code = 0;
    {
        // The task's operations may live in another image, whose host may unload it as soon
        // as Run let the task's object go: that image stays until Run has come back here. Its
        // table of operations (the first word of the task) lies in that image.
        const CCalleeImageHold callee(*reinterpret_cast<void* const*>(task));
        code = static_cast<DWORD>(LibraryBoundary([task] { return task->Run(0); }));
    }
    return image.EndThread(code);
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
