#include "devices/DeviceMonitor.h"

#include <cstddef>
#include <cstring>
#include <iterator>
#include <tuple>
#include <string>

#include "devices/PhoneInstance.h"
#include "module/Failure.h"
#include "module/Module.h"
#include "platform/PhoneDriver.h"

namespace {

constexpr const char* NotifyClassName = "USBMM_56663E8C-10D0-42e4-BD2C-CFAB7B3130C9";
constexpr const char* NotifyWindowTitle = "USB Media Module";

// Each of the driver's classes: a phone's service-class interfaces may start after its main
// ones, and their arrival must bring a pass too.
const GUID* const DriverClasses[] = {&GUID_PHONE_INTERFACE, &GUID_PHONE_SERVICE0_INTERFACE,
                                     &GUID_PHONE_SERVICE5_INTERFACE};

// Decode only what is present: the header's device type is read only from a non-null
// lParam.
DWORD BroadcastDeviceType(LPARAM lParam) {
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    return header->dbch_devicetype;
}

// The device path an interface broadcast carries, read only within the record's own size;
// empty when the record holds none. Wine hands a window registered through the narrow call
// the wide record; its path (device paths are ASCII) is read then as well: a narrow path of
// one character followed by a zero byte and more text within the record is such a one.
std::string BroadcastPath(LPARAM lParam) {
    const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam);
    constexpr std::size_t NameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
    if (record->dbcc_size <= NameOffset) return std::string();
    const std::size_t room = record->dbcc_size - NameOffset;
    const auto* name = reinterpret_cast<const unsigned char*>(record->dbcc_name);
    std::size_t length = 0;
    while (length < room && name[length] != 0) ++length;
    const bool wide = length == 1 && room >= 4 && name[2] != 0;
    if (!wide) return std::string(record->dbcc_name, length);
    std::string path;
    for (std::size_t at = 0; at + 1 < room; at += 2) {
        const unsigned unit = name[at] | (static_cast<unsigned>(name[at + 1]) << 8);
        if (unit == 0) break;
        if (unit >= 0x80) return std::string();  // not a device path
        path.push_back(static_cast<char>(unit));
    }
    return path;
}

// The driver's class an interface broadcast names, read only within the record's own size;
// null for another class or a record too short to hold one.
const GUID* BroadcastClass(LPARAM lParam) {
    const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam);
    constexpr std::size_t ClassEnd =
        offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_classguid) + sizeof(GUID);
    if (record->dbcc_size < ClassEnd) return nullptr;
    for (const GUID* driverClass : DriverClasses) {
        if (IsEqualGUID(record->dbcc_classguid, *driverClass)) return driverClass;
    }
    return nullptr;
}

}  // namespace

CDeviceMonitor::CDeviceMonitor(HANDLE refresh, HANDLE hardware, CRemovalMarks& removals,
                               CArrivalMarks& arrivals) noexcept
    : RefreshEvent(refresh), HardwareEvent(hardware), Removals(removals), Arrivals(arrivals) {}

bool CDeviceMonitor::Open() {
    if (OwnedWindow) Close();
    if (!CreateWindowAndClass()) return false;
    ShowWindow(OwnedWindow.get(), SW_HIDE);
    UpdateWindow(OwnedWindow.get());
    static_assert(std::size(DriverClasses) == std::tuple_size_v<decltype(Notifications)>);
    for (std::size_t i = 0; i < Notifications.size(); ++i) {
        DEV_BROADCAST_DEVICEINTERFACE_A filter;
        std::memset(&filter, 0, sizeof(filter));
        filter.dbcc_size = sizeof(filter);
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = *DriverClasses[i];
        Notifications[i].reset(
            RegisterDeviceNotificationA(OwnedWindow.get(), &filter, DEVICE_NOTIFY_WINDOW_HANDLE));
        // The window stays without its registrations: the caller closes it, as on any
        // failure.
        if (!Notifications[i]) return false;
    }
    return true;
}

bool CDeviceMonitor::CreateWindowAndClass() {
    WNDCLASSA windowClass;
    std::memset(&windowClass, 0, sizeof(windowClass));
    windowClass.lpfnWndProc = &CDeviceMonitor::WindowProcedure;
    windowClass.hInstance = ModuleInstance;
    windowClass.lpszClassName = NotifyClassName;
    if (RegisterClassA(&windowClass) == 0) return false;
    OwnedWindow.reset(CreateWindowExA(0, NotifyClassName, NotifyWindowTitle, 0, 0, 0, 0, 0,
                                      nullptr, nullptr, ModuleInstance, nullptr));
    if (!OwnedWindow) {
        // A class left registered without its window would fail every later start.
        UnregisterClassA(NotifyClassName, ModuleInstance);
        return false;
    }
    // No device change reaches the window before its registration below, so the data is in
    // place before the procedure first needs it.
    SetWindowLongPtrA(OwnedWindow.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    WindowHandle = OwnedWindow.get();
    return true;
}

void CDeviceMonitor::Close() {
    for (UniqueDevNotify& notification : Notifications) notification.reset();
    WindowHandle = nullptr;
    const bool had = static_cast<bool>(OwnedWindow);
    OwnedWindow.reset();
    if (had) UnregisterClassA(NotifyClassName, ModuleInstance);
}

LRESULT CALLBACK CDeviceMonitor::WindowProcedure(HWND window, UINT message, WPARAM wParam,
                                                 LPARAM lParam) {
    if (message == WM_DEVICECHANGE) {
        SwallowingBoundary([window, wParam, lParam] {
            auto* monitor =
                reinterpret_cast<CDeviceMonitor*>(GetWindowLongPtrA(window, GWLP_USERDATA));
            if (monitor != nullptr && monitor->Enabled) monitor->OnDeviceChange(wParam, lParam);
        });
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

void CDeviceMonitor::OnDeviceChange(WPARAM code, LPARAM record) {
    switch (code) {
    case DBT_DEVNODES_CHANGED:
        SetEvent(HardwareEvent);
        break;
    case DBT_DEVICEARRIVAL:
    case DBT_DEVICEREMOVECOMPLETE:
        if (record == 0) break;
        if (BroadcastDeviceType(record) != DBT_DEVTYP_DEVICEINTERFACE) {
            SetEvent(HardwareEvent);
            break;
        }
        // The monitor learns of every removal, also of one followed by a plug back before
        // its next pass, which would otherwise look as if the phone had stayed.
        if (code == DBT_DEVICEREMOVECOMPLETE) {
            const std::string path = BroadcastPath(record);
            Arrivals.Forget(path);
            if (!path.empty()) Removals.Mark(PhoneInstanceOf(path.c_str()), path);
        } else {
            Arrivals.Mark(BroadcastPath(record), BroadcastClass(record));
        }
        SetEvent(RefreshEvent);
        break;
    default:
        break;
    }
}
