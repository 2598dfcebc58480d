// Re-entrant critical sections.
#include <mutex>

#include "winapi/kernel.h"

namespace {
std::recursive_mutex& Mutex(LPCRITICAL_SECTION section) {
    return *static_cast<std::recursive_mutex*>(section->Impl);
}
}  // namespace

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section) {
    section->Impl = new std::recursive_mutex;
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section) {
    delete static_cast<std::recursive_mutex*>(section->Impl);
    section->Impl = nullptr;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section) { Mutex(section).lock(); }

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    return Mutex(section).try_lock() ? TRUE : FALSE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section) { Mutex(section).unlock(); }
