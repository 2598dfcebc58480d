#include "module/AutoLock.h"

#include "module/Failure.h"

CAutoLock::CAutoLock(CRITICAL_SECTION* section) : Section(section) {
    if (PassesPointerGuard(Section)) EnterCriticalSection(Section);
}

CAutoLock::~CAutoLock() {
    if (Section != nullptr && PassesPointerGuard(Section)) LeaveCriticalSection(Section);
}

void CAutoLock::Unlock() {
    if (Section != nullptr && PassesPointerGuard(Section)) LeaveCriticalSection(Section);
    Section = nullptr;
}
