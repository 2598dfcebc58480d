// Many threads at once on events, waits, handles, the last error and the registry: no lost
// wake-up, no double consumption, no race (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "seam/Layer.h"
#include "winapi/detail/KernelObject.h"

namespace {

constexpr int Rounds = 2000;

struct PingPong {
    HANDLE Ping;
    HANDLE Pong;
};

DWORD WINAPI Ponger(LPVOID parameter) {
    auto* pair = static_cast<PingPong*>(parameter);
    for (int i = 0; i < Rounds; ++i) {
        if (WaitForSingleObject(pair->Ping, INFINITE) != WAIT_OBJECT_0 || !SetEvent(pair->Pong)) {
            return 1;
        }
    }
    return 0;
}

// A lost wake-up or a signal consumed twice would hang one side.
TEST(ThreadSafety, AutoResetPingPongLosesNoSignal) {
    PingPong pair{CreateEventA(nullptr, FALSE, FALSE, nullptr),
                  CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    HANDLE thread = CreateThread(nullptr, 0, &Ponger, &pair, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    for (int i = 0; i < Rounds; ++i) {
        ASSERT_TRUE(SetEvent(pair.Ping));
        HANDLE objects[] = {pair.Pong, thread};  // an early exit of the thread shows
        ASSERT_EQ(WaitForMultipleObjects(2, objects, FALSE, INFINITE), WAIT_OBJECT_0);
    }
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(thread);
    CloseHandle(pair.Ping);
    CloseHandle(pair.Pong);
}

// One set of a manual-reset event wakes every waiter.
TEST(ThreadSafety, ManualResetWakesAllWaiters) {
    constexpr int Waiters = 4;
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < Waiters; ++i) {
        threads.emplace_back([&] {
            if (WaitForSingleObject(go, INFINITE) == WAIT_OBJECT_0) {
                ++released;
            }
        });
    }
    SetEvent(go);
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(released.load(), Waiters);
    CloseHandle(go);
}

TEST(ThreadSafety, HandlesAndLastErrorFromManyThreads) {
    const std::size_t before = winapi::detail::HandleCount();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < 500; ++i) {
                SetLastError(static_cast<DWORD>(t));
                HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
                if (event == nullptr || WaitForSingleObject(event, 0) != WAIT_OBJECT_0 ||
                    !CloseHandle(event) || CloseHandle(event) ||
                    GetLastError() != static_cast<DWORD>(ERROR_INVALID_HANDLE)) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(winapi::detail::HandleCount(), before);
}

TEST(ThreadSafety, RegistryFromManyThreads) {
    winapi::detail::ResetRegistry();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failures, t] {
            const std::string path = "Software\\Race\\T" + std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                HKEY key = nullptr;
                if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                    KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
                    ++failures;
                    continue;
                }
                DWORD value = static_cast<DWORD>(i);
                RegSetValueExA(key, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                               sizeof value);
                HKEY parent = nullptr;
                if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Race", 0, KEY_READ, &parent) ==
                    ERROR_SUCCESS) {
                    char name[16];
                    DWORD length = sizeof name;
                    RegEnumKeyExA(parent, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
                    RegCloseKey(parent);
                }
                RegCloseKey(key);
                if (RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str()) != ERROR_SUCCESS) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    winapi::detail::ResetRegistry();
}

}  // namespace
