// A thread that ends takes its windows with it, as on Windows: they vanish without their
// procedures being called, and a message sent to one of them is answered with 0.
#include "tests/sim/SimTest.h"

namespace sim_test {
namespace {

LRESULT CALLBACK Answer42(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return message == WM_USER ? 42 : DefWindowProcA(window, message, wParam, lParam);
}

class ThreadEndTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = Answer42;
        windowClass.lpszClassName = "ThreadEndWindow";
        ASSERT_NE(RegisterClassA(&windowClass), 0);
    }
    void TearDown() override {
        EXPECT_TRUE(UnregisterClassA("ThreadEndWindow", nullptr));
        SimTest::TearDown();
    }
    static HWND NewWindow() {
        return CreateWindowExA(0, "ThreadEndWindow", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                               nullptr);
    }
};

TEST_F(ThreadEndTest, WindowsGoWithTheirThread) {
    HWND window = nullptr;
    std::thread([&] { window = NewWindow(); }).join();
    EXPECT_FALSE(IsWindow(window));
    EXPECT_TRUE(sim::Windows().empty());
    SetLastError(Poison);
    EXPECT_EQ(SendMessageA(window, WM_USER, 0, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(ThreadEndTest, SenderWaitingOnAnEndingThreadGetsZero) {
    HANDLE created = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HWND window = nullptr;
    std::thread owner([&] {
        window = NewWindow();
        SetEvent(created);
        // Ends as soon as a message is waiting, without handling it.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_SENDMESSAGE);
    });
    WaitForSingleObject(created, INFINITE);
    EXPECT_EQ(SendMessageA(window, WM_USER, 0, 0), 0);
    owner.join();
    EXPECT_TRUE(sim::Windows().empty());
    CloseHandle(created);
}

TEST_F(ThreadEndTest, InspectionNamesTheOwnerThread) {
    HWND window = NewWindow();
    ShowWindow(window, SW_SHOW);
    const std::vector<sim::WindowInfo> windows = sim::Windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].Window, window);
    EXPECT_EQ(windows[0].ClassName, "ThreadEndWindow");
    EXPECT_EQ(windows[0].OwnerThread, GetCurrentThreadId());
    EXPECT_TRUE(windows[0].Visible);
    EXPECT_TRUE(DestroyWindow(window));
}

}  // namespace
}  // namespace sim_test
