// Device-notification registrations of windows for device-interface classes. A registration
// outlives its window (as on Windows) until UnregisterDeviceNotification; broadcasts to a
// window that is gone are dropped.
#include <mutex>
#include <vector>

#include "seam/Faults.h"
#include "winapi/dbt.h"
#include "winapi/detail/User.h"
#include "winapi/kernel.h"
#include "winapi/user.h"

namespace winapi::detail {
namespace {

struct Registration {
    std::uintptr_t Id;
    HWND Window;
    GUID InterfaceClass;
};

struct RegistrationTable {
    std::mutex Lock;
    std::vector<Registration> Entries;  // in registration order
    std::uintptr_t Next = 0x5000;
};

RegistrationTable& Table() {
    static auto* table = new RegistrationTable;
    return *table;
}

}  // namespace

std::vector<HWND> InterfaceNotificationTargets(const GUID& interfaceClass) {
    RegistrationTable& table = Table();
    std::lock_guard lock(table.Lock);
    std::vector<HWND> result;
    for (const Registration& entry : table.Entries) {
        if (entry.InterfaceClass == interfaceClass) result.push_back(entry.Window);
    }
    return result;
}

std::size_t DeviceNotificationCount() {
    RegistrationTable& table = Table();
    std::lock_guard lock(table.Lock);
    return table.Entries.size();
}

}  // namespace winapi::detail

using namespace winapi::detail;

HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE recipient, LPVOID filter, DWORD flags) {
    if (const DWORD injected = sim::detail::EnterCall(sim::Call::RegisterDeviceNotification)) {
        SetLastError(injected);
        return nullptr;
    }
    if (flags != DEVICE_NOTIFY_WINDOW_HANDLE) {
        SetLastError(ERROR_INVALID_FLAGS);
        return nullptr;
    }
    if (!filter) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const auto* header = static_cast<const DEV_BROADCAST_HDR*>(filter);
    if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        header->dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_A)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    HWND window = static_cast<HWND>(recipient);
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    const auto* record = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(filter);
    RegistrationTable& table = Table();
    std::lock_guard lock(table.Lock);
    const std::uintptr_t id = table.Next;
    table.Next += 4;
    table.Entries.push_back({id, window, record->dbcc_classguid});
    return reinterpret_cast<HDEVNOTIFY>(id);
}

BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY notification) {
    RegistrationTable& table = Table();
    std::lock_guard lock(table.Lock);
    for (auto it = table.Entries.begin(); it != table.Entries.end(); ++it) {
        if (it->Id == reinterpret_cast<std::uintptr_t>(notification)) {
            table.Entries.erase(it);
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}
