// The thread's last error across cleanups, and read after a failed call; used by the module
// and the support library alike.
#pragma once

#include "platform/win32.h"

// Keeps the caller's last error across a scope of cleanup calls: a caller that reads the last
// error after a close still sees the failure it cares about.
class CLastErrorKeeper {
public:
    CLastErrorKeeper() noexcept : Saved(GetLastError()) {}
    ~CLastErrorKeeper() { SetLastError(Saved); }
    CLastErrorKeeper(const CLastErrorKeeper&) = delete;
    CLastErrorKeeper& operator=(const CLastErrorKeeper&) = delete;

private:
    const DWORD Saved;
};

// The last error of a call that failed; `fallback` when the call forgot to set one, so a
// failure never reads as success.
inline DWORD FailedCallError(DWORD fallback = ERROR_GEN_FAILURE) noexcept {
    const DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? error : fallback;
}
