// The wait lock, the wait lists, the wait loop and the wait calls built on it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <thread>
#include <vector>

#include "winapi/detail/KernelObject.h"
#include "winapi/kernel.h"
#include "winapi/timescale.h"

namespace winapi::detail {
namespace {

// Index of the object that satisfies the wait, or -1; the wait acquires from every object
// that satisfies it. Called with WaitMutex() held.
long ReadyIndex(const std::vector<std::shared_ptr<KernelObject>>& objects, bool waitAll,
                const std::function<bool()>& extraReady) {
    const long count = static_cast<long>(objects.size());
    if (waitAll) {
        bool all = std::all_of(objects.begin(), objects.end(),
                               [](const auto& object) { return object->IsSignaled(); });
        if (!all || (extraReady && !extraReady())) {
            return -1;
        }
        for (const auto& object : objects) {
            object->OnWaitSatisfied();
            AcquireFrom(*object);
        }
        return 0;
    }
    for (long i = 0; i < count; ++i) {
        if (objects[i]->IsSignaled()) {
            objects[i]->OnWaitSatisfied();
            AcquireFrom(*objects[i]);
            return i;
        }
    }
    if (extraReady && extraReady()) {
        return count;
    }
    return -1;
}

DWORD Fail(DWORD error) {
    SetLastError(error);
    return WAIT_FAILED;
}

}  // namespace

InternalLock& WaitMutex() {
    static auto* mutex = new InternalLock;
    return *mutex;
}

namespace {
// Made while the layer loads, not by the first thread that waits: the first use of a static
// orders every later user after that thread, which would hide a race for ThreadSanitizer.
[[maybe_unused]] const bool WaitStateMade = (WaitMutex(), true);
}  // namespace

void WaitList::Remove(const BlockedWait* wait) {
    for (auto it = Blocked.begin(); it != Blocked.end(); ++it) {
        if (it->get() == wait) {
            *it = std::move(Blocked.back());
            Blocked.pop_back();
            return;
        }
    }
}

void SignalScope::Wake(const WaitList& list) {
    ToWake.insert(ToWake.end(), list.Blocked.begin(), list.Blocked.end());
}

SignalScope::~SignalScope() {
    Held.unlock();
    // A wait that gave up meanwhile keeps its condition alive through the reference taken
    // here; waking it then does nothing.
    for (const auto& wait : ToWake) InternalLock::NotifyBlocked(wait->Woken);
}

bool BlockOn(std::unique_lock<InternalLock>& held, const std::vector<WaitList*>& lists,
             std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Made with the lock held, so that its making is not seen as racing with the signaller.
    auto wait = std::make_shared<BlockedWait>();
    for (WaitList* list : lists) list->Add(wait);
    bool woken = true;
    if (!deadline) {
        WaitForChange(held, wait->Woken);
    } else {
        woken = WaitForChangeUntil(held, wait->Woken, *deadline) == std::cv_status::no_timeout;
    }
    for (WaitList* list : lists) list->Remove(wait.get());
    return woken;
}

DWORD WaitCore(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds,
               const std::function<bool()>& extraReady, WaitList* extraChanged) {
    // Without an extra predicate there must be at least one handle to wait on.
    if (count > MAXIMUM_WAIT_OBJECTS || (count == 0 && !extraReady) ||
        (count != 0 && handles == nullptr)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // The wait holds its objects, so closing a handle meanwhile does not end it.
    std::vector<std::shared_ptr<KernelObject>> objects;
    objects.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        std::shared_ptr<KernelObject> object = LookupHandle(handles[i]);
        if (!object) {
            return Fail(ERROR_INVALID_HANDLE);
        }
        if (waitAll && std::find(objects.begin(), objects.end(), object) != objects.end()) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        objects.push_back(std::move(object));
    }

    const DWORD scaled = winapi::ScaledMilliseconds(milliseconds);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (scaled != INFINITE) {
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled);
    }
    std::vector<WaitList*> lists;
    std::unique_lock lock(WaitMutex());
    for (;;) {
        long ready = ReadyIndex(objects, waitAll, extraReady);
        if (ready >= 0) {
            return WAIT_OBJECT_0 + static_cast<DWORD>(ready);
        }
        if (scaled == 0) {
            return WAIT_TIMEOUT;
        }
        if (lists.empty()) {
            for (const auto& object : objects) lists.push_back(&object->Waiters);
            if (extraChanged) lists.push_back(extraChanged);
        }
        if (!BlockOn(lock, lists, deadline)) {
            // One last look: a signal may have come with the deadline.
            ready = ReadyIndex(objects, waitAll, extraReady);
            return ready >= 0 ? WAIT_OBJECT_0 + static_cast<DWORD>(ready) : WAIT_TIMEOUT;
        }
    }
}

}  // namespace winapi::detail

DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    return winapi::detail::WaitCore(1, &object, false, milliseconds, nullptr, nullptr);
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll,
                                    DWORD milliseconds) {
    return winapi::detail::WaitCore(count, objects, waitAll != FALSE, milliseconds, nullptr,
                                    nullptr);
}

void WINAPI Sleep(DWORD milliseconds) {
    const DWORD scaled = winapi::ScaledMilliseconds(milliseconds);
    if (scaled == INFINITE) {
        // Nothing wakes an infinite sleep.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(24));
        }
    }
    if (scaled == 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled));
}
