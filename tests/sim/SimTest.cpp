#include "tests/sim/SimTest.h"

#include <atomic>

namespace sim_test {
namespace {

thread_local NotificationWindow* CurrentWindow = nullptr;

LRESULT CALLBACK RecordingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DEVICECHANGE && CurrentWindow) CurrentWindow->Record(wParam, lParam);
    return DefWindowProcA(window, message, wParam, lParam);
}

sim::InterfaceSpec Interface(const GUID& interfaceClass, unsigned number,
                             std::optional<std::u16string> service, DWORD flag) {
    sim::InterfaceSpec layout;
    layout.InterfaceClass = interfaceClass;
    layout.InterfaceNumber = number;
    layout.ServiceName = std::move(service);
    layout.InterfaceFlag = flag;
    layout.DeviceName = u"Zentu 6230";
    return layout;
}

}  // namespace

sim::PhoneSpec CompositePhone() {
    sim::PhoneSpec layout;
    layout.Vendor = 0x1234;
    layout.Product = 0x00AB;
    layout.ParentInstance = "5&ABC&0&2";
    layout.ParentIdPrefix = "6&1A2B3C4D&0";
    layout.Location = "Port_#0002.Hub_#0001";
    layout.Interfaces = {
        Interface(GUID_PHONE_INTERFACE, 0, u"OBEX File Transfer", 1),
        Interface(GUID_PHONE_INTERFACE, 2, u"SYNCML-SYNC", 0),
        Interface(GUID_PHONE_INTERFACE, 4, std::nullopt, 0),
        Interface(GUID_PHONE_SERVICE0_INTERFACE, 6, std::nullopt, 0),
        Interface(GUID_PHONE_SERVICE5_INTERFACE, 8, std::nullopt, 0),
    };
    return layout;
}

HANDLE OpenInterface(sim::PhoneId phone, std::size_t index, DWORD flags, DWORD share) {
    return CreateFileA(sim::InterfacePath(phone, index).c_str(), GENERIC_READ | GENERIC_WRITE,
                       share, nullptr, OPEN_EXISTING, flags, nullptr);
}

DWORD Request::Result(HANDLE file, DWORD* count) {
    DWORD transferred = Poison;
    const BOOL ok = GetOverlappedResult(file, &Overlapped, &transferred, TRUE);
    if (count) *count = transferred;
    return ok ? ERROR_SUCCESS : GetLastError();
}

NotificationWindow::NotificationWindow(std::optional<GUID> interfaceClass)
    : Stop(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      Ready(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
    static std::atomic<unsigned> next{0};
    ClassName = "SimTestWindow" + std::to_string(next++);
    Worker = std::thread([this, interfaceClass] { Run(interfaceClass); });
    EXPECT_EQ(WaitForSingleObject(Ready, 5000), WAIT_OBJECT_0);
}

NotificationWindow::~NotificationWindow() {
    SetEvent(Stop);
    Worker.join();
    CloseHandle(Stop);
    CloseHandle(Ready);
}

void NotificationWindow::Run(std::optional<GUID> interfaceClass) {
    CurrentWindow = this;
    OwnerThread = GetCurrentThreadId();
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = RecordingProcedure;
    windowClass.lpszClassName = ClassName.c_str();
    EXPECT_NE(RegisterClassA(&windowClass), 0);
    Owned = CreateWindowExA(0, ClassName.c_str(), "recorder", 0, 0, 0, 0, 0, nullptr, nullptr,
                            nullptr, nullptr);
    EXPECT_NE(Owned, nullptr);
    HDEVNOTIFY notification = nullptr;
    if (interfaceClass) {
        DEV_BROADCAST_DEVICEINTERFACE_A filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = *interfaceClass;
        notification = RegisterDeviceNotificationA(Owned, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        EXPECT_NE(notification, nullptr);
    }
    SetEvent(Ready);
    while (MsgWaitForMultipleObjects(1, &Stop, FALSE, INFINITE,
                                     QS_ALLPOSTMESSAGE | QS_SENDMESSAGE) == WAIT_OBJECT_0 + 1) {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
    }
    if (notification) UnregisterDeviceNotification(notification);
    DestroyWindow(Owned);
    UnregisterClassA(ClassName.c_str(), nullptr);
}

void NotificationWindow::Record(WPARAM event, LPARAM record) {
    DeviceChange change{event, std::nullopt, 0, {}, {}, GetCurrentThreadId()};
    if (record) {
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(record);
        change.DeviceType = header->dbch_devicetype;
        change.RecordSize = header->dbch_size;
        if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
            const auto* data = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(record);
            change.InterfaceClass = data->dbcc_classguid;
            change.Name = data->dbcc_name;
        }
    }
    std::lock_guard lock(Lock);
    Seen.push_back(std::move(change));
}

std::vector<DeviceChange> NotificationWindow::Changes() {
    std::lock_guard lock(Lock);
    return Seen;
}

std::size_t NotificationWindow::Count(WPARAM event) {
    std::lock_guard lock(Lock);
    std::size_t count = 0;
    for (const DeviceChange& change : Seen) count += change.Event == event;
    return count;
}

}  // namespace sim_test
