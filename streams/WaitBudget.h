// One bounded wait shared by every step of a close: the gate's call in flight, the threads'
// stop and the device file's close draw on the same milliseconds, so a thread stuck in the
// host (or in the driver) is waited for once, never once per mechanism.
#pragma once

#include "platform/win32.h"

class CWaitBudget {
public:
    // INFINITE: no bound (the stream's own threads, which the host cannot wait for).
    explicit CWaitBudget(DWORD milliseconds) noexcept : Left(milliseconds) {}

    // What the next wait may take.
    DWORD Remaining() const noexcept { return Left; }
    // After a wait that was given Remaining(): `timedOut` spends the budget for good (the steps
    // after it only look); otherwise the time the wait took is taken off.
    void Spent(DWORD startTick, bool timedOut) noexcept {
        if (Left == INFINITE) return;
        if (timedOut) {
            Left = 0;
            return;
        }
        const DWORD took = GetTickCount() - startTick;
        Left = took >= Left ? 0 : Left - took;
    }
    // Waits for `handle` within the budget; true when it was signalled.
    bool Wait(HANDLE handle) noexcept {
        const DWORD start = GetTickCount();
        const bool signalled = WaitForSingleObject(handle, Left) == WAIT_OBJECT_0;
        Spent(start, !signalled);
        return signalled;
    }

private:
    DWORD Left;
};
