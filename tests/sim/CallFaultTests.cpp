// Injected failures and holds of the calls that start the module's window and threads: each
// fails with the chosen error after the chosen number of successes, a held call waits until
// released, and a reset clears both.
#include <atomic>
#include <utility>
#include <thread>

#include "tests/sim/SimTest.h"

namespace sim_test {
namespace {

constexpr GUID SomeInterface = {
    0x2B7F44A1, 0x0C3E, 0x4D59, {0x8E, 0x11, 0x6A, 0x2F, 0x90, 0x5C, 0x3D, 0x77}};

DWORD WINAPI Nothing(LPVOID) { return 0; }

class CallFaultTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = DefWindowProcA;
        windowClass.lpszClassName = "CallFaultWindow";
        ASSERT_NE(RegisterClassA(&windowClass), 0);
    }
    void TearDown() override {
        for (HWND window : Created) {
            if (IsWindow(window)) DestroyWindow(window);
        }
        EXPECT_TRUE(UnregisterClassA("CallFaultWindow", nullptr));
        SimTest::TearDown();
    }

    // Makes one call of the kind; true when it succeeded (what it made is released at once
    // or at the end of the test).
    bool Make(sim::Call call) {
        switch (call) {
            case sim::Call::CreateWindow: {
                HWND window = CreateWindowExA(0, "CallFaultWindow", "", 0, 0, 0, 0, 0, nullptr,
                                              nullptr, nullptr, nullptr);
                if (window) Created.push_back(window);
                return window != nullptr;
            }
            case sim::Call::RegisterDeviceNotification: {
                if (Created.empty() && !Make(sim::Call::CreateWindow)) return false;
                DEV_BROADCAST_DEVICEINTERFACE_A filter{};
                filter.dbcc_size = sizeof filter;
                filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
                filter.dbcc_classguid = SomeInterface;
                HDEVNOTIFY registration = RegisterDeviceNotificationA(
                    Created.front(), &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
                if (registration) UnregisterDeviceNotification(registration);
                return registration != nullptr;
            }
            case sim::Call::CreateThread: {
                HANDLE thread = CreateThread(nullptr, 0, &Nothing, nullptr, 0, nullptr);
                if (!thread) return false;
                WaitForSingleObject(thread, INFINITE);
                CloseHandle(thread);
                return true;
            }
            case sim::Call::InterfaceStart: {
                // A function that fails to start tells no caller: the phone lacks its interface.
                sim::PhoneSpec layout = CompositePhone();
                layout.Interfaces.resize(1);
                layout.Start = sim::PhoneStart::OneByOne(0);
                const sim::PhoneId phone = sim::PlugPhone(layout);
                const bool started = sim::StartedInterfaces(phone) == 1;
                sim::UnplugPhone(phone);
                return started;
            }
        }
        return false;
    }

    std::vector<HWND> Created;
};

const sim::Call Calls[] = {sim::Call::CreateWindow, sim::Call::RegisterDeviceNotification,
                           sim::Call::CreateThread, sim::Call::InterfaceStart};

TEST_F(CallFaultTest, FailuresComeAfterTheSkippedCallsAndStopAfterTheCount) {
    for (sim::Call call : Calls) {
        SCOPED_TRACE(static_cast<int>(call));
        sim::FailCalls(call, ERROR_NOT_ENOUGH_MEMORY, 1, 2);
        EXPECT_TRUE(Make(call));
        for (int i = 0; i < 2; ++i) {
            SetLastError(Poison);
            EXPECT_FALSE(Make(call));
            if (call != sim::Call::InterfaceStart) {
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
            }
        }
        EXPECT_TRUE(Make(call));
    }
}

TEST_F(CallFaultTest, ErrorZeroAndResetClear) {
    for (sim::Call call : Calls) {
        SCOPED_TRACE(static_cast<int>(call));
        sim::FailCalls(call, ERROR_ACCESS_DENIED, 0, 5);
        sim::FailCalls(call, 0);
        EXPECT_TRUE(Make(call));
        sim::FailCalls(call, ERROR_ACCESS_DENIED, 0, 5);
        sim::Reset();
        EXPECT_TRUE(Make(call));
    }
}

TEST_F(CallFaultTest, HeldCallWaitsUntilReleased) {
    ASSERT_TRUE(Make(sim::Call::CreateWindow));  // the registrations' window
    for (sim::Call call : Calls) {
        SCOPED_TRACE(static_cast<int>(call));
        if (call == sim::Call::InterfaceStart) {
            // A plug broadcasts to every top-level window, and this thread does not pump
            // while it waits for the hold.
            for (HWND window : std::exchange(Created, {})) DestroyWindow(window);
        }
        sim::HoldCalls(call);
        std::atomic<bool> returned{false};
        bool made = false;
        // A window made there goes with that thread.
        std::thread caller([&] {
            made = Make(call);
            returned = true;
        });
        EXPECT_TRUE(sim::WaitHeldCalls(call, 1, 5000));
        EXPECT_FALSE(returned);
        sim::ReleaseCalls(call);
        caller.join();
        EXPECT_TRUE(made);
    }
}

TEST_F(CallFaultTest, ResetReleasesHeldCalls) {
    sim::HoldCalls(sim::Call::CreateThread);
    bool made = false;
    std::thread caller([&] { made = Make(sim::Call::CreateThread); });
    EXPECT_TRUE(sim::WaitHeldCalls(sim::Call::CreateThread, 1, 5000));
    sim::Reset();
    caller.join();
    EXPECT_TRUE(made);
}

}  // namespace
}  // namespace sim_test
