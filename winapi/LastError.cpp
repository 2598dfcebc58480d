// The thread's last error.
#include "winapi/kernel.h"

namespace {
thread_local DWORD LastError = ERROR_SUCCESS;
}

DWORD WINAPI GetLastError() { return LastError; }

void WINAPI SetLastError(DWORD error) { LastError = error; }
