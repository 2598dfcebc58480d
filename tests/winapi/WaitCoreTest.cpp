// The contract that messaging and device files build on: the handle table, WaitCore's extra
// predicate with the list that wakes it, the waits woken only by what they wait on, and
// OnHandleClosed.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/win32.h"
#include "seam/Layer.h"
#include "winapi/detail/KernelObject.h"

namespace {

using winapi::detail::HandleCount;
using winapi::detail::InsertHandle;
using winapi::detail::KernelObject;
using winapi::detail::SignalScope;
using winapi::detail::WaitCore;
using winapi::detail::WaitList;

// A kernel object whose signal state a test sets directly.
class Probe final : public KernelObject {
public:
    bool IsSignaled() const override { return Signaled; }
    void OnHandleClosed() override { ++Closed; }
    void Set() {
        winapi::detail::SignalScope scope;
        Signaled = true;
        scope.Wake(Waiters);
    }
    bool Signaled = false;  // guarded by WaitMutex()
    std::atomic<int> Closed{0};
};

TEST(HandleTable, CountsLiveHandlesAndDoesNotReuseAClosedValueAtOnce) {
    const std::size_t before = HandleCount();
    std::set<HANDLE> seen;
    for (int i = 0; i < 100; ++i) {
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        EXPECT_TRUE(seen.insert(event).second);
        EXPECT_EQ(HandleCount(), before + 1);
        CloseHandle(event);
    }
    EXPECT_EQ(HandleCount(), before);
}

TEST(HandleTable, LookupByKindAndCloseNotifiesOnce) {
    auto probe = std::make_shared<Probe>();
    HANDLE handle = InsertHandle(probe);
    EXPECT_EQ(winapi::detail::LookupHandleAs<Probe>(handle), probe);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(winapi::detail::LookupHandleAs<Probe>(event), nullptr);
    CloseHandle(event);
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(probe->Closed, 1);
    EXPECT_EQ(winapi::detail::LookupHandle(handle), nullptr);
}

TEST(WaitCoreExtra, CountsAsTheObjectAfterTheLastHandle) {
    auto probe = std::make_shared<Probe>();
    HANDLE handle = InsertHandle(probe);
    bool ready = false;  // guarded by WaitMutex()
    auto extra = [&ready] { return ready; };

    WaitList changed;
    EXPECT_EQ(WaitCore(1, &handle, false, 0, extra, &changed), WAIT_TIMEOUT);
    {
        std::lock_guard lock(winapi::detail::WaitMutex());
        ready = true;
    }
    EXPECT_EQ(WaitCore(1, &handle, false, 0, extra, &changed), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitCore(0, nullptr, false, 0, extra, &changed), WAIT_OBJECT_0);  // no handles
    probe->Set();
    EXPECT_EQ(WaitCore(1, &handle, false, 0, extra, &changed), WAIT_OBJECT_0);  // handles first
    CloseHandle(handle);
}

TEST(WaitCoreExtra, ItsListWakesAWaitOnThePredicate) {
    bool ready = false;  // guarded by WaitMutex()
    WaitList changed;
    std::thread setter([&] {
        SignalScope scope;
        ready = true;
        scope.Wake(changed);
    });
    EXPECT_EQ(WaitCore(0, nullptr, false, INFINITE, [&ready] { return ready; }, &changed),
              WAIT_OBJECT_0);
    setter.join();
}

// A signal wakes the waits blocked on its object and no other: a thread blocked on another
// object stays blocked, and the list of the signalled one is empty once its wait ended. The
// other wait's predicate counts how often it looked.
TEST(WaitCoreExtra, ASignalWakesOnlyTheWaitsOnItsObject) {
    auto mine = std::make_shared<Probe>();
    auto other = std::make_shared<Probe>();
    HANDLE mineHandle = InsertHandle(mine);
    HANDLE otherHandle = InsertHandle(other);
    int looks = 0;  // guarded by WaitMutex()
    bool blocked = false;
    WaitList noInput;
    std::thread bystander([&] {
        WaitCore(1, &otherHandle, false, INFINITE, [&] {
            ++looks;
            return false;
        }, &noInput);
    });
    std::thread waiter([&] { WaitCore(1, &mineHandle, false, INFINITE, nullptr, nullptr); });
    // Both blocked: each is on its object's list.
    while (!blocked) {
        std::this_thread::yield();
        std::lock_guard lock(winapi::detail::WaitMutex());
        blocked = !mine->Waiters.Empty() && !other->Waiters.Empty();
    }
    int looksBefore;
    {
        std::lock_guard lock(winapi::detail::WaitMutex());
        looksBefore = looks;
    }
    mine->Set();
    waiter.join();
    {
        std::lock_guard lock(winapi::detail::WaitMutex());
        EXPECT_TRUE(mine->Waiters.Empty());
        EXPECT_EQ(looks, looksBefore);
        EXPECT_FALSE(other->Waiters.Empty());
    }
    other->Set();
    bystander.join();
    CloseHandle(mineHandle);
    CloseHandle(otherHandle);
}

// The wait holds its objects: a handle closed while a thread waits on it still ends the wait
// when its object is signalled.
TEST(WaitCoreExtra, ClosingAHandleDuringAWaitDoesNotEndIt) {
    auto probe = std::make_shared<Probe>();
    HANDLE handle = InsertHandle(probe);
    bool waiting = false;  // guarded by WaitMutex()
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] {
        result = WaitCore(1, &handle, false, INFINITE, [&] {
            waiting = true;  // the objects are looked up by now
            return false;
        }, nullptr);
    });
    // Once the waiter is blocked it is on the object's list.
    for (;;) {
        std::this_thread::yield();
        std::lock_guard lock(winapi::detail::WaitMutex());
        if (waiting && !probe->Waiters.Empty()) break;
    }
    EXPECT_TRUE(CloseHandle(handle));
    probe->Set();
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_EQ(probe->Closed, 1);
}

TEST(WaitCoreExtra, NoHandlesWithoutAPredicateIsAnError) {
    SetLastError(0);
    EXPECT_EQ(WaitCore(0, nullptr, false, 0, nullptr, nullptr), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
