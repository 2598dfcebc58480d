// Threads: creation, exit codes, priorities and thread ids.
#include <atomic>
#include <system_error>
#include <thread>

#include "seam/Faults.h"
#include "seam/Layer.h"
#include "winapi/detail/KernelObject.h"
#include "winapi/detail/ThreadEnd.h"
#include "winapi/kernel.h"

namespace {

std::atomic<std::size_t> RunningThreads{0};

// Thread ids are multiples of 4 and never 0, as on Windows.
DWORD NewThreadId() {
    // Relaxed: an id only has to be unique; taking one orders no threads.
    static std::atomic<DWORD> next{0x100};
    return next.fetch_add(4, std::memory_order_relaxed);
}

thread_local DWORD CurrentId = 0;

// The object behind a thread handle. The running thread holds it too, so that it stays valid
// when every handle is closed before the thread ends.
class ThreadObject final : public winapi::detail::KernelObject {
public:
    explicit ThreadObject(DWORD id) : Id(id) {}

    bool IsSignaled() const override { return Finished; }

    // Called with WaitMutex() held. Seeing the end acquires from it, as a wait does.
    DWORD ExitCode() const {
        if (!Finished) {
            return STILL_ACTIVE;
        }
        winapi::detail::AcquireFrom(*this);
        return Code;
    }

    void Finish(DWORD code) {
        winapi::detail::SignalScope scope;
        // What the thread did happens before what a wait on its end does next.
        winapi::detail::ReleaseTo(*this);
        Code = code;
        Finished = true;
        scope.Wake(Waiters);
    }

    const DWORD Id;
    std::atomic<int> Priority{THREAD_PRIORITY_NORMAL};

private:
    bool Finished = false;  // guarded by WaitMutex()
    DWORD Code = 0;         // guarded by WaitMutex()
};

// The object of the calling thread; threads not made by CreateThread get one on first use.
thread_local std::shared_ptr<ThreadObject> CurrentObject;

const HANDLE CurrentThreadPseudoHandle = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));

std::shared_ptr<ThreadObject> ResolveThread(HANDLE thread) {
    if (thread == CurrentThreadPseudoHandle) {
        if (!CurrentObject) {
            CurrentObject = std::make_shared<ThreadObject>(GetCurrentThreadId());
        }
        return CurrentObject;
    }
    return winapi::detail::LookupHandleAs<ThreadObject>(thread);
}

bool IsValidPriority(int priority) {
    return (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST) ||
           priority == -15 || priority == 15;  // idle and time-critical
}

}  // namespace

// The stack size is left to the host's default. CREATE_SUSPENDED is refused: there is no
// ResumeThread in this layer.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                           LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                           LPDWORD threadId) {
    if (start == nullptr || (flags & CREATE_SUSPENDED) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (const DWORD injected = sim::detail::EnterCall(sim::Call::CreateThread)) {
        SetLastError(injected);
        return nullptr;
    }
    auto object = std::make_shared<ThreadObject>(NewThreadId());
    HANDLE handle = winapi::detail::InsertHandle(object);
    // The id is the caller's before the thread runs, as the system writes it first.
    if (threadId != nullptr) {
        *threadId = object->Id;
    }
    try {
        ++RunningThreads;
        std::thread([object, start, parameter]() mutable {
            CurrentId = object->Id;
            CurrentObject = object;
            DWORD code = start(parameter);
            CurrentObject.reset();
            winapi::detail::EndThreadIo();
            object->Finish(code);
            --RunningThreads;
        }).detach();
    } catch (const std::system_error&) {
        --RunningThreads;
        winapi::detail::RemoveHandle(handle);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return handle;
}

BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    std::shared_ptr<ThreadObject> object = ResolveThread(thread);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(winapi::detail::WaitMutex());
    *exitCode = object->ExitCode();
    return TRUE;
}

// The priority is recorded, not applied: the host's scheduler is left alone.
BOOL WINAPI SetThreadPriority(HANDLE thread, int priority) {
    std::shared_ptr<ThreadObject> object = ResolveThread(thread);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!IsValidPriority(priority)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    object->Priority = priority;
    return TRUE;
}

int WINAPI GetThreadPriority(HANDLE thread) {
    std::shared_ptr<ThreadObject> object = ResolveThread(thread);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return object->Priority;
}

DWORD WINAPI GetCurrentThreadId() {
    if (CurrentId == 0) {
        CurrentId = NewThreadId();
    }
    return CurrentId;
}

HANDLE WINAPI GetCurrentThread() { return CurrentThreadPseudoHandle; }

std::size_t winapi::detail::RunningThreadCount() { return RunningThreads.load(); }
