// The window thread's task (Run, OnSignal): it owns the device monitor's window.
#include "media/MediaImpl.h"
#include "module/Failure.h"

HRESULT CMediaImpl::Run(DWORD) {
    const HRESULT result = ReturningBoundary([this] {
        const HANDLE waits[2] = {ThreadStopEvent, ThreadSignalEvent};
        for (;;) {
            const DWORD result = MsgWaitForMultipleObjects(2, waits, FALSE, INFINITE,
                                                           QS_ALLPOSTMESSAGE | QS_SENDMESSAGE);
            if (result == WAIT_OBJECT_0 || result == WAIT_FAILED) break;
            if (result == WAIT_OBJECT_0 + 1) {
                ResetEvent(ThreadSignalEvent);
                OnSignal(0);
            } else if (result == WAIT_OBJECT_0 + 2) {
                MSG message;
                while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
                    DispatchMessageA(&message);
                }
            }
        }
        Monitor.Close();
        return S_OK;
    });
    LeaveThreadHold();  // may free the media: nothing of it is touched after this
    return result;
}

HRESULT CMediaImpl::OnSignal(DWORD) {
    HRESULT result = ReturningBoundary([this] {
        if (!Monitor.Open()) ThrowError(MM_E_START_FAILED, DetailNone);
        return S_OK;
    });
    if (SUCCEEDED(result) && WindowReadyEvent) {
        SetEvent(WindowReadyEvent.get());
    } else if (WindowFailedEvent) {
        SetEvent(WindowFailedEvent.get());
    } else {
        result = E_FAIL;
    }
    return result;
}
