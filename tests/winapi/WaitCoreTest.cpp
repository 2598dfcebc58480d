// The contract that messaging and device files build on: the handle table, WaitCore's extra
// predicate and OnHandleClosed.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/win32.h"
#include "winapi/detail/KernelObject.h"

namespace {

using winapi::detail::HandleCount;
using winapi::detail::InsertHandle;
using winapi::detail::KernelObject;
using winapi::detail::WaitCore;

// A kernel object whose signal state a test sets directly.
class Probe final : public KernelObject {
public:
    bool IsSignaled() const override { return Signaled; }
    void OnHandleClosed() override { ++Closed; }
    void Set() {
        {
            std::lock_guard lock(winapi::detail::WaitMutex());
            Signaled = true;
        }
        winapi::detail::NotifyWaiters();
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

    EXPECT_EQ(WaitCore(1, &handle, false, 0, extra), WAIT_TIMEOUT);
    {
        std::lock_guard lock(winapi::detail::WaitMutex());
        ready = true;
    }
    EXPECT_EQ(WaitCore(1, &handle, false, 0, extra), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitCore(0, nullptr, false, 0, extra), WAIT_OBJECT_0);  // no handles at all
    probe->Set();
    EXPECT_EQ(WaitCore(1, &handle, false, 0, extra), WAIT_OBJECT_0);  // handles come first
    CloseHandle(handle);
}

TEST(WaitCoreExtra, NotifyWakesAWaitOnThePredicate) {
    bool ready = false;  // guarded by WaitMutex()
    std::thread setter([&ready] {
        std::lock_guard lock(winapi::detail::WaitMutex());
        ready = true;
        winapi::detail::NotifyWaiters();  // with the lock held, which the contract allows
    });
    EXPECT_EQ(WaitCore(0, nullptr, false, INFINITE, [&ready] { return ready; }), WAIT_OBJECT_0);
    setter.join();
}

// The wait holds its objects: a handle closed while a thread waits on it still ends the wait
// when its object is signalled.
TEST(WaitCoreExtra, ClosingAHandleDuringAWaitDoesNotEndIt) {
    auto probe = std::make_shared<Probe>();
    HANDLE handle = InsertHandle(probe);
    bool waiting = false;  // guarded by WaitMutex()
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] {
        result = WaitCore(1, &handle, false, INFINITE, [&waiting] {
            waiting = true;  // the objects are looked up by now
            winapi::detail::NotifyWaiters();
            return false;
        });
    });
    EXPECT_EQ(WaitCore(0, nullptr, false, INFINITE, [&waiting] { return waiting; }), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(handle));
    probe->Set();
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_EQ(probe->Closed, 1);
}

TEST(WaitCoreExtra, NoHandlesWithoutAPredicateIsAnError) {
    SetLastError(0);
    EXPECT_EQ(WaitCore(0, nullptr, false, 0, nullptr), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
