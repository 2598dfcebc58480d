// Window classes, windows and message queues as the module's notification window uses them:
// class registration, creation and destruction messages, posted versus sent messages under
// MsgWaitForMultipleObjects, and device-notification registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"

namespace {

constexpr DWORD Poison = 0xDEADBEEFu;
constexpr DWORD InputWake = QS_ALLPOSTMESSAGE | QS_SENDMESSAGE;
const char* const ClassName = "UsbmmConformanceWindow";

// What the test window procedure saw, shared by every test window.
struct Journal {
    std::mutex Lock;
    std::vector<UINT> Messages;
    std::vector<DWORD> Threads;
    LPVOID CreateParameter = nullptr;
    void Clear() {
        std::lock_guard lock(Lock);
        Messages.clear();
        Threads.clear();
        CreateParameter = nullptr;
    }
    std::vector<UINT> Seen() {
        std::lock_guard lock(Lock);
        return Messages;
    }
};
Journal journal;

// Sends WM_USER + 1 to this window in WM_USER, when set (for the nested-send test).
std::atomic<HWND> nestedTarget{nullptr};

LRESULT CALLBACK TestProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    {
        std::lock_guard lock(journal.Lock);
        journal.Messages.push_back(message);
        journal.Threads.push_back(GetCurrentThreadId());
        if (message == WM_CREATE) {
            journal.CreateParameter = reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams;
        }
    }
    if (message == WM_USER) {
        HWND target = nestedTarget.load();
        return target ? SendMessageA(target, WM_USER + 1, 0, 0) + 1
                      : static_cast<LRESULT>(wParam) * 2;
    }
    if (message == WM_USER + 1) return 7;
    return DefWindowProcA(window, message, wParam, lParam);
}

bool Contains(const std::vector<UINT>& messages, UINT message) {
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

std::ptrdiff_t IndexOf(const std::vector<UINT>& messages, UINT message) {
    return std::find(messages.begin(), messages.end(), message) - messages.begin();
}

class ConformanceMessaging : public ::testing::Test {
protected:
    void SetUp() override {
        journal.Clear();
        nestedTarget = nullptr;
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = TestProcedure;
        windowClass.hInstance = nullptr;
        windowClass.lpszClassName = ClassName;
        ASSERT_NE(RegisterClassA(&windowClass), 0);
    }
    void TearDown() override { EXPECT_TRUE(UnregisterClassA(ClassName, nullptr)); }

    static HWND NewWindow(const char* title = "conformance", LPVOID parameter = nullptr) {
        HWND window = CreateWindowExA(0, ClassName, title, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                      parameter);
        EXPECT_NE(window, nullptr);
        return window;
    }
};

// A thread that owns one window and pumps its messages the way the module's notification
// thread does, until told to stop.
class WindowThread {
public:
    WindowThread()
        : Stop(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          Ready(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
        Thread = std::thread([this] { Run(); });
        WaitForSingleObject(Ready, 5000);
    }
    ~WindowThread() {
        SetEvent(Stop);
        Thread.join();
        CloseHandle(Stop);
        CloseHandle(Ready);
    }
    HWND Window() const { return Owned; }
    DWORD Id() const { return OwnerId; }

private:
    void Run() {
        OwnerId = GetCurrentThreadId();
        Owned = CreateWindowExA(0, ClassName, "pumped", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                nullptr);
        SetEvent(Ready);
        for (;;) {
            const DWORD result = MsgWaitForMultipleObjects(1, &Stop, FALSE, INFINITE, InputWake);
            if (result != WAIT_OBJECT_0 + 1) break;
            MSG message;
            while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
        }
        DestroyWindow(Owned);
    }
    HANDLE Stop;
    HANDLE Ready;
    HWND Owned = nullptr;
    DWORD OwnerId = 0;
    std::thread Thread;
};

TEST_F(ConformanceMessaging, ClassRegistrationAndItsErrors) {
    WNDCLASSA again{};
    again.lpfnWndProc = TestProcedure;
    again.lpszClassName = ClassName;
    SetLastError(Poison);
    EXPECT_EQ(RegisterClassA(&again), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));

    HWND window = NewWindow();
    SetLastError(Poison);
    EXPECT_FALSE(UnregisterClassA(ClassName, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
    EXPECT_TRUE(DestroyWindow(window));

    SetLastError(Poison);
    EXPECT_FALSE(UnregisterClassA("UsbmmNoSuchClass", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
    SetLastError(Poison);
    EXPECT_EQ(CreateWindowExA(0, "UsbmmNoSuchClass", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                              nullptr),
              nullptr);
    // Known difference: Windows reports ERROR_CANNOT_FIND_WND_CLASS, Wine the unregistering
    // code ERROR_CLASS_DOES_NOT_EXIST; our layer gives the Windows code.
    EXPECT_TRUE(GetLastError() == static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS) ||
                GetLastError() == static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST))
        << GetLastError();
}

TEST_F(ConformanceMessaging, CreationAndDestructionMessages) {
    int parameter = 0;
    HWND window = NewWindow("conformance", &parameter);
    std::vector<UINT> seen = journal.Seen();
    ASSERT_TRUE(Contains(seen, WM_NCCREATE));
    ASSERT_TRUE(Contains(seen, WM_CREATE));
    EXPECT_LT(IndexOf(seen, WM_NCCREATE), IndexOf(seen, WM_CREATE));
    EXPECT_EQ(journal.CreateParameter, &parameter);
    EXPECT_TRUE(IsWindow(window));

    journal.Clear();
    SetLastError(Poison);
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_EQ(GetLastError(), Poison);
    seen = journal.Seen();
    ASSERT_TRUE(Contains(seen, WM_DESTROY));
    ASSERT_TRUE(Contains(seen, WM_NCDESTROY));
    EXPECT_LT(IndexOf(seen, WM_DESTROY), IndexOf(seen, WM_NCDESTROY));
    EXPECT_FALSE(IsWindow(window));
    SetLastError(Poison);
    EXPECT_FALSE(DestroyWindow(window));
    // Known difference: Wine reports ERROR_ACCESS_DENIED for a window that is gone; Windows
    // and our layer ERROR_INVALID_WINDOW_HANDLE.
    EXPECT_TRUE(GetLastError() == static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE) ||
                GetLastError() == static_cast<DWORD>(ERROR_ACCESS_DENIED))
        << GetLastError();
}

TEST_F(ConformanceMessaging, ShowUpdateAndFind) {
    HWND window = NewWindow("usbmm find me");
    EXPECT_FALSE(ShowWindow(window, SW_HIDE));  // it was hidden already
    EXPECT_TRUE(UpdateWindow(window));
    EXPECT_EQ(FindWindowA(ClassName, "usbmm find me"), window);
    EXPECT_EQ(FindWindowA(nullptr, "usbmm find me"), window);
    EXPECT_EQ(FindWindowA(ClassName, "usbmm other title"), nullptr);
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_EQ(FindWindowA(ClassName, "usbmm find me"), nullptr);
}

TEST_F(ConformanceMessaging, OnlyTheOwnerThreadDestroysAWindow) {
    WindowThread owner;
    SetLastError(Poison);
    EXPECT_FALSE(DestroyWindow(owner.Window()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(IsWindow(owner.Window()));
}

TEST_F(ConformanceMessaging, SendToOwnWindowCallsTheProcedureDirectly) {
    HWND window = NewWindow();
    journal.Clear();
    EXPECT_EQ(SendMessageA(window, WM_USER, 21, 0), 42);
    ASSERT_EQ(journal.Seen(), std::vector<UINT>{WM_USER});
    EXPECT_EQ(journal.Threads[0], GetCurrentThreadId());
    EXPECT_TRUE(DestroyWindow(window));
}

TEST_F(ConformanceMessaging, SentMessagesRunOnTheOwnerThread) {
    WindowThread owner;
    journal.Clear();
    EXPECT_EQ(SendMessageA(owner.Window(), WM_USER, 5, 0), 10);
    ASSERT_EQ(journal.Seen(), std::vector<UINT>{WM_USER});
    EXPECT_EQ(journal.Threads[0], owner.Id());
}

TEST_F(ConformanceMessaging, SenderAnswersMessagesSentToItWhileItWaits) {
    HWND mine = NewWindow();
    nestedTarget = mine;
    {
        WindowThread owner;
        // The owner's procedure sends back to this thread's window before it answers.
        EXPECT_EQ(SendMessageA(owner.Window(), WM_USER, 0, 0), 8);
    }
    nestedTarget = nullptr;
    EXPECT_TRUE(DestroyWindow(mine));
}

TEST_F(ConformanceMessaging, PostedMessageWakesTheWaitAndIsDispatched) {
    HWND window = NewWindow();
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &never, FALSE, 0, InputWake), WAIT_TIMEOUT);

    ASSERT_TRUE(PostMessageA(window, WM_USER + 2, 3, 4));
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &never, FALSE, 5000, InputWake), WAIT_OBJECT_0 + 1);
    journal.Clear();
    MSG message{};
    ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.hwnd, window);
    EXPECT_EQ(message.message, WM_USER + 2);
    EXPECT_EQ(message.wParam, 3u);
    EXPECT_EQ(message.lParam, 4);
    EXPECT_TRUE(journal.Seen().empty());  // peeking does not run a posted message
    DispatchMessageA(&message);
    EXPECT_EQ(journal.Seen(), std::vector<UINT>{WM_USER + 2});
    EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &never, FALSE, 0, InputWake), WAIT_TIMEOUT);
    CloseHandle(never);
    EXPECT_TRUE(DestroyWindow(window));
}

TEST_F(ConformanceMessaging, MessageLeftInTheQueueDoesNotWakeTheWaitAgain) {
    HWND window = NewWindow();
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(PostMessageA(window, WM_USER + 2, 0, 0));
    MSG message{};
    ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &never, FALSE, 0, InputWake), WAIT_TIMEOUT);
    EXPECT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
    CloseHandle(never);
    EXPECT_TRUE(DestroyWindow(window));
}

TEST_F(ConformanceMessaging, SentMessageWakesTheWaitAndRunsWhenPeeking) {
    HWND window = NewWindow();
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    journal.Clear();
    std::atomic<LRESULT> answer{0};
    std::thread sender([&] { answer = SendMessageA(window, WM_USER, 4, 0); });
    // The sent message is not run by the wait itself, only flagged.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &never, FALSE, 5000, InputWake), WAIT_OBJECT_0 + 1);
    EXPECT_TRUE(journal.Seen().empty());
    MSG message{};
    EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));  // no posted message
    sender.join();
    EXPECT_EQ(answer.load(), 8);
    ASSERT_EQ(journal.Seen(), std::vector<UINT>{WM_USER});
    EXPECT_EQ(journal.Threads[0], GetCurrentThreadId());
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &never, FALSE, 0, InputWake), WAIT_TIMEOUT);
    CloseHandle(never);
    EXPECT_TRUE(DestroyWindow(window));
}

TEST_F(ConformanceMessaging, WaitReportsASignalledObjectBeforeInput) {
    HWND window = NewWindow();
    HANDLE events[2] = {CreateEventA(nullptr, TRUE, FALSE, nullptr),
                        CreateEventA(nullptr, TRUE, TRUE, nullptr)};
    ASSERT_TRUE(PostMessageA(window, WM_USER + 2, 0, 0));
    EXPECT_EQ(MsgWaitForMultipleObjects(2, events, FALSE, 0, InputWake), WAIT_OBJECT_0 + 1);
    ResetEvent(events[1]);
    EXPECT_EQ(MsgWaitForMultipleObjects(2, events, FALSE, 0, InputWake), WAIT_OBJECT_0 + 2);
    MSG message{};
    EXPECT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
    CloseHandle(events[0]);
    CloseHandle(events[1]);
    EXPECT_TRUE(DestroyWindow(window));
}

TEST_F(ConformanceMessaging, PostToAMissingWindowFails) {
    HWND window = NewWindow();
    EXPECT_TRUE(DestroyWindow(window));
    SetLastError(Poison);
    EXPECT_FALSE(PostMessageA(window, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(ConformanceMessaging, DeviceNotificationRegistrationOnAWindow) {
    HWND window = NewWindow();
    DEV_BROADCAST_DEVICEINTERFACE_A filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = {
        0x4F919100, 0x4ADF, 0x11D5, {0x88, 0x2D, 0x00, 0xB0, 0xD0, 0x2F, 0xE3, 0x81}};
    HDEVNOTIFY notification =
        RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(notification, nullptr);

    DEV_BROADCAST_HDR other{sizeof other, DBT_DEVTYP_OEM, 0};
    SetLastError(Poison);
    EXPECT_EQ(RegisterDeviceNotificationA(window, &other, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));

    SetLastError(Poison);
    EXPECT_TRUE(UnregisterDeviceNotification(notification));
    EXPECT_EQ(GetLastError(), Poison);
    EXPECT_TRUE(DestroyWindow(window));
}

}  // namespace
