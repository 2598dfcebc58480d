// Inside the Win32 layer: the object behind every kernel HANDLE, the handle table, the one
// wait lock under which every signal state changes and every wait looks at it, and the lists
// through which a change wakes only the waits blocked on what changed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "winapi/detail/InternalLock.h"
#include "winapi/types.h"

namespace winapi::detail {

InternalLock& WaitMutex();

// One blocked wait of one thread.
struct BlockedWait {
    std::condition_variable Woken;
};

// The waits blocked on one object or message queue. Guarded by WaitMutex().
class WaitList {
public:
    void Add(const std::shared_ptr<BlockedWait>& wait) { Blocked.push_back(wait); }
    void Remove(const BlockedWait* wait);
    bool Empty() const { return Blocked.empty(); }

private:
    friend class SignalScope;
    std::vector<std::shared_ptr<BlockedWait>> Blocked;
};

// Holds WaitMutex() for a change that waits may act on. The waits of every list passed to
// Wake are woken once the lock is released, so that none of them blocks on it at once; no
// other wait is disturbed.
class SignalScope {
public:
    SignalScope() : Held(WaitMutex()) {}
    ~SignalScope();
    SignalScope(const SignalScope&) = delete;
    SignalScope& operator=(const SignalScope&) = delete;

    void Wake(const WaitList& list);

private:
    std::unique_lock<InternalLock> Held;
    std::vector<std::shared_ptr<BlockedWait>> ToWake;
};

// Blocks the calling thread, WaitMutex() held by `held`, until a SignalScope wakes one of
// `lists` or `deadline` passes (never without one). The lock is given up while it blocks;
// false when the deadline passed. Callers look at what they wait for again either way.
bool BlockOn(std::unique_lock<InternalLock>& held, const std::vector<WaitList*>& lists,
             std::optional<std::chrono::steady_clock::time_point> deadline);

class KernelObject {
public:
    virtual ~KernelObject() = default;
    // Called with WaitMutex() held.
    virtual bool IsSignaled() const { return false; }
    // Called with WaitMutex() held when a wait is satisfied by this object (auto-reset).
    virtual void OnWaitSatisfied() {}
    // Called once, without any layer lock held, when CloseHandle removes the handle.
    virtual void OnHandleClosed() {}

    // The waits blocked on this object: whoever makes it signalled wakes them.
    WaitList Waiters;
};

// Handle table. Handles are small multiples of 4 below 2^31, so that a driver request can
// carry one in 32 bits as on 32-bit Windows; never null or INVALID_HANDLE_VALUE.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}
// Takes the handle out of the table; null when it was not there.
std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle);

// Every signal change happens in a SignalScope, which wakes the object's Waiters when it
// became signalled. A signal that a waiter may act on releases to its object
// (ReleaseTo(object), lock held); the wait that it satisfies acquires from it.

inline void ReleaseTo(const KernelObject& object) { ReleaseTo(static_cast<const void*>(&object)); }
inline void AcquireFrom(const KernelObject& object) {
    AcquireFrom(static_cast<const void*>(&object));
}

// The one wait loop. `extraReady`, when given, is evaluated under WaitMutex() and counts as
// the object after the last handle (index `count`); whoever makes it true wakes
// `extraChanged`, which the wait is blocked on besides its objects. Returns WAIT_OBJECT_0 + i,
// WAIT_TIMEOUT or WAIT_FAILED (last error ERROR_INVALID_HANDLE / ERROR_INVALID_PARAMETER).
// The timeout is in unscaled milliseconds; the time scale is applied here. A timeout of 0
// never blocks.
DWORD WaitCore(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds,
               const std::function<bool()>& extraReady, WaitList* extraChanged);

}  // namespace winapi::detail
