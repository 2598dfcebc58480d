// The wait lock, the wait loop and the wait calls built on it.
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "winapi/detail/KernelObject.h"
#include "winapi/kernel.h"
#include "winapi/timescale.h"

namespace winapi::detail {
namespace {

// The wait lock and its condition are never destroyed: detached threads may still signal
// while the process exits.
std::condition_variable& WaitChanged() {
    static auto* changed = new std::condition_variable;
    return *changed;
}

// Index of the object that satisfies the wait, or -1. Called with WaitMutex() held.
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
        }
        return 0;
    }
    for (long i = 0; i < count; ++i) {
        if (objects[i]->IsSignaled()) {
            objects[i]->OnWaitSatisfied();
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

std::mutex& WaitMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

void NotifyWaiters() { WaitChanged().notify_all(); }

DWORD WaitCore(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds,
               const std::function<bool()>& extraReady) {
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled);
    std::unique_lock lock(WaitMutex());
    for (;;) {
        long ready = ReadyIndex(objects, waitAll, extraReady);
        if (ready >= 0) {
            return WAIT_OBJECT_0 + static_cast<DWORD>(ready);
        }
        if (scaled == INFINITE) {
            WaitChanged().wait(lock);
        } else if (WaitChanged().wait_until(lock, deadline) == std::cv_status::timeout) {
            // One last look: a signal may have come with the deadline.
            ready = ReadyIndex(objects, waitAll, extraReady);
            return ready >= 0 ? WAIT_OBJECT_0 + static_cast<DWORD>(ready) : WAIT_TIMEOUT;
        }
    }
}

}  // namespace winapi::detail

DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    return winapi::detail::WaitCore(1, &object, false, milliseconds, nullptr);
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll,
                                    DWORD milliseconds) {
    return winapi::detail::WaitCore(count, objects, waitAll != FALSE, milliseconds, nullptr);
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
