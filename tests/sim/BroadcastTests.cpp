// Device broadcasts: which windows get which WM_DEVICECHANGE, with which record, on which
// thread; and that a thread that never pumps cannot hold up the machine.
#include <cstddef>

#include "tests/sim/SimTest.h"

namespace sim_test {
namespace {

class BroadcastTest : public SimTest {};

TEST_F(BroadcastTest, InterfaceEventsReachOnlyWindowsRegisteredForTheirClass) {
    NotificationWindow main(GUID_PHONE_INTERFACE);
    NotificationWindow service5(GUID_PHONE_SERVICE5_INTERFACE);
    NotificationWindow unregistered(std::nullopt);
    const sim::PhoneId phone = sim::PlugPhone(CompositePhone());

    EXPECT_EQ(main.Count(DBT_DEVICEARRIVAL), 3u);
    ASSERT_EQ(service5.Count(DBT_DEVICEARRIVAL), 1u);
    EXPECT_EQ(unregistered.Count(DBT_DEVICEARRIVAL), 0u);
    for (NotificationWindow* window : {&main, &service5, &unregistered}) {
        EXPECT_EQ(window->Count(DBT_DEVNODES_CHANGED), 6u);
        for (const DeviceChange& change : window->Changes())
            EXPECT_EQ(change.Thread, window->Thread());
    }
    for (const DeviceChange& change : service5.Changes()) {
        if (change.Event != DBT_DEVICEARRIVAL) {
            EXPECT_FALSE(change.DeviceType);  // node changes carry no record
            continue;
        }
        EXPECT_EQ(change.DeviceType, DBT_DEVTYP_DEVICEINTERFACE);
        EXPECT_EQ(change.InterfaceClass, GUID_PHONE_SERVICE5_INTERFACE);
        EXPECT_EQ(change.Name, sim::InterfacePath(phone, 4));
        // The record is exactly as long as its name needs.
        EXPECT_EQ(change.RecordSize,
                  offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + change.Name.size() + 1);
    }

    sim::UnplugPhone(phone);
    EXPECT_EQ(main.Count(DBT_DEVICEREMOVECOMPLETE), 3u);
    EXPECT_EQ(service5.Count(DBT_DEVICEREMOVECOMPLETE), 1u);
    EXPECT_EQ(unregistered.Count(DBT_DEVICEREMOVECOMPLETE), 0u);
    EXPECT_EQ(unregistered.Count(DBT_DEVNODES_CHANGED), 12u);
}

TEST_F(BroadcastTest, EveryNodeChangeIsBroadcast) {
    NotificationWindow window(GUID_PHONE_INTERFACE);
    const sim::NodeId node =
        sim::PlugDevice({{"USB\\VID_4321&PID_0042"}, std::nullopt, "Port_#0001.Hub_#0002", ""});
    EXPECT_EQ(window.Count(DBT_DEVNODES_CHANGED), 1u);
    sim::SetNodeClass(node, sim::SetupClassUsb);
    EXPECT_EQ(window.Count(DBT_DEVNODES_CHANGED), 2u);
    sim::UnplugDevice(node);
    EXPECT_EQ(window.Count(DBT_DEVNODES_CHANGED), 3u);
    EXPECT_EQ(window.Changes().size(), 3u);
}

TEST_F(BroadcastTest, WindowOfTheCallingThreadIsCalledDirectly) {
    static DWORD seenOn = 0;
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = [](HWND window, UINT message, WPARAM wParam,
                                 LPARAM lParam) -> LRESULT {
        if (message == WM_DEVICECHANGE) seenOn = GetCurrentThreadId();
        return DefWindowProcA(window, message, wParam, lParam);
    };
    windowClass.lpszClassName = "BroadcastSameThread";
    ASSERT_NE(RegisterClassA(&windowClass), 0);
    HWND window = CreateWindowExA(0, "BroadcastSameThread", "", 0, 0, 0, 0, 0, nullptr, nullptr,
                                  nullptr, nullptr);
    const sim::NodeId node =
        sim::PlugDevice({{"USB\\VID_4321&PID_0042"}, std::nullopt, std::nullopt, ""});
    EXPECT_EQ(seenOn, GetCurrentThreadId());
    sim::UnplugDevice(node);
    DestroyWindow(window);
    UnregisterClassA("BroadcastSameThread", nullptr);
}

TEST_F(BroadcastTest, ThreadThatNeverPumpsMissesTheBroadcastAfterTheTimeout) {
    sim::SetBroadcastTimeout(2);
    HANDLE created = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::size_t seenLater = 0;
    std::thread stuck([&] {
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = [](HWND window, UINT message, WPARAM wParam,
                                     LPARAM lParam) -> LRESULT {
            return DefWindowProcA(window, message, wParam, lParam);
        };
        windowClass.lpszClassName = "BroadcastStuck";
        RegisterClassA(&windowClass);
        HWND window = CreateWindowExA(0, "BroadcastStuck", "", 0, 0, 0, 0, 0, nullptr, nullptr,
                                      nullptr, nullptr);
        SetEvent(created);
        WaitForSingleObject(release, INFINITE);  // no pumping meanwhile
        // The withdrawn broadcast is not waiting any more.
        seenLater = MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_SENDMESSAGE) == WAIT_OBJECT_0
                        ? 1
                        : 0;
        DestroyWindow(window);
        UnregisterClassA("BroadcastStuck", nullptr);
    });
    WaitForSingleObject(created, INFINITE);
    const sim::NodeId node =
        sim::PlugDevice({{"USB\\VID_4321&PID_0042"}, std::nullopt, std::nullopt, ""});
    SetEvent(release);
    stuck.join();
    EXPECT_EQ(seenLater, 0u);
    sim::UnplugDevice(node);
    CloseHandle(created);
    CloseHandle(release);
}

}  // namespace
}  // namespace sim_test
