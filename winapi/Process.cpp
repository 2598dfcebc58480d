// Process and module calls: pointer checks, thread notifications, tick count.
#include <chrono>

#include "winapi/kernel.h"

// Only null and the never-mapped first 64 KiB are known bad; other addresses are not probed.
BOOL WINAPI IsBadCodePtr(FARPROC address) {
    return reinterpret_cast<std::uintptr_t>(address) < 0x10000u ? TRUE : FALSE;
}

// There are no thread notifications to turn off in this layer; only a missing module fails.
BOOL WINAPI DisableThreadLibraryCalls(HMODULE module) { return module != nullptr ? TRUE : FALSE; }

// Real milliseconds (not scaled) since an arbitrary start, wrapping like the system's count.
DWORD WINAPI GetTickCount() {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}
