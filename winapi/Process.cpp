// Process and module calls: pointer checks, thread notifications, tick count.
#include "winapi/kernel.h"
#include "winapi/timescale.h"

// Only null and the never-mapped first 64 KiB are known bad; other addresses are not probed.
BOOL WINAPI IsBadCodePtr(FARPROC address) {
    return reinterpret_cast<std::uintptr_t>(address) < 0x10000u ? TRUE : FALSE;
}

// There are no thread notifications to turn off in this layer; only a missing module fails.
BOOL WINAPI DisableThreadLibraryCalls(HMODULE module) { return module != nullptr ? TRUE : FALSE; }

// The machine's milliseconds since an arbitrary start (real ones under time scale 1.0),
// wrapping like the system's count.
DWORD WINAPI GetTickCount() {
    return winapi::MachineMilliseconds();
}
