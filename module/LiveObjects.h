// The module's live objects, which DllCanUnloadNow answers from: the module's code must stay
// loaded while any object the host may still call (a media, a stream) exists. Any thread.
#pragma once

#include <atomic>

#include "platform/win32.h"

class CLiveObject {
public:
    CLiveObject() noexcept { Count.fetch_add(1); }
    ~CLiveObject() { Count.fetch_sub(1); }
    CLiveObject(const CLiveObject&) = delete;
    CLiveObject& operator=(const CLiveObject&) = delete;

    // The objects that exist now (built and not yet destroyed).
    static LONG Live() noexcept { return Count.load(); }

private:
    static inline std::atomic<LONG> Count{0};
};
