// Inside the Win32 layer: the locks that guard the layer's own bookkeeping, and the orderings
// between threads that the system itself gives.
//
// The system orders two threads only where one signals and the other sees that signal: an
// event set and the wait that it satisfies, a thread's end and the wait on it, a message posted
// and then taken, a request completed and then its result read. The layer's bookkeeping locks
// would order far more: every thread that signals or waits would be ordered with every other,
// and ThreadSanitizer would not see a race between threads that share nothing but the layer.
// So in ThreadSanitizer builds an InternalLock orders nothing and what it guards is not
// watched, and the system's orderings are stated where they happen: ReleaseTo at the signal,
// AcquireFrom where it is seen, both with the lock held. In other builds they cost nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#define WINAPI_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WINAPI_THREAD_SANITIZER 1
#endif
#endif

#if WINAPI_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
// The runtime's dynamic annotations; its public header does not declare them.
extern "C" {
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
void AnnotateIgnoreSyncBegin(const char* file, int line);
void AnnotateIgnoreSyncEnd(const char* file, int line);
}
#endif

namespace winapi::detail {

// What one thread did before ReleaseTo(edge) happens before what another does after a later
// AcquireFrom(edge).
inline void ReleaseTo(const void* edge) {
#if WINAPI_THREAD_SANITIZER
    __tsan_release(const_cast<void*>(edge));
#else
    (void)edge;
#endif
}

inline void AcquireFrom(const void* edge) {
#if WINAPI_THREAD_SANITIZER
    __tsan_acquire(const_cast<void*>(edge));
#else
    (void)edge;
#endif
}

// A mutex (Lockable, for std::lock_guard and std::unique_lock) that orders no thread for
// ThreadSanitizer and hides what is read and written while it is held. Nothing that is used
// outside the lock may be handed from one thread to another under it without a ReleaseTo and
// an AcquireFrom.
class InternalLock {
public:
    void lock() {
        HideOrderingBegin();
        Mutex.lock();
        HideOrderingEnd();
        HideAccessesBegin();
    }

    void unlock() {
        HideAccessesEnd();
        HideOrderingBegin();
        Mutex.unlock();
        HideOrderingEnd();
    }

    // Waits for `changed` with the lock held by `held`, as std::condition_variable does; giving
    // the lock up and taking it again inside the wait orders nothing either.
    friend void WaitForChange(std::unique_lock<InternalLock>& held,
                              std::condition_variable& changed) {
        std::unique_lock<std::mutex> inner(held.mutex()->Mutex, std::adopt_lock);
        HideOrderingBegin();
        changed.wait(inner);
        HideOrderingEnd();
        inner.release();
    }

    friend std::cv_status WaitForChangeUntil(std::unique_lock<InternalLock>& held,
                                             std::condition_variable& changed,
                                             std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> inner(held.mutex()->Mutex, std::adopt_lock);
        HideOrderingBegin();
        const std::cv_status status = changed.wait_until(inner, deadline);
        HideOrderingEnd();
        inner.release();
        return status;
    }

    // Wakes the thread blocked on `changed`, without the lock; orders nothing either.
    static void NotifyBlocked(std::condition_variable& changed) {
        HideOrderingBegin();
        changed.notify_one();
        HideOrderingEnd();
    }

private:
    static void HideOrderingBegin() {
#if WINAPI_THREAD_SANITIZER
        AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
#endif
    }
    static void HideOrderingEnd() {
#if WINAPI_THREAD_SANITIZER
        AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
#endif
    }
    static void HideAccessesBegin() {
#if WINAPI_THREAD_SANITIZER
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
    }
    static void HideAccessesEnd() {
#if WINAPI_THREAD_SANITIZER
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
    }

    std::mutex Mutex;
};

}  // namespace winapi::detail
