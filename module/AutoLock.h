// Scoped lock on one critical section. The section is entered and left only when it passes
// the pointer guard.
#pragma once

#include "platform/win32.h"

class CAutoLock {
public:
    explicit CAutoLock(CRITICAL_SECTION* section);
    virtual ~CAutoLock();
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

    // Leaves the section now and forgets it, so the end of the scope releases nothing.
    void Unlock();

private:
    CRITICAL_SECTION* Section;
};
