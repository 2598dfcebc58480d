#include "sim/Broadcast.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>

#include "seam/Layer.h"
#include "sim/State.h"
#include "winapi/dbt.h"
#include "winapi/user.h"

namespace sim::detail {
namespace {

DWORD BroadcastTimeout() {
    MachineState& machine = Machine();
    std::lock_guard lock(machine.Lock);
    return machine.BroadcastTimeout;
}

void SendDeviceChange(HWND window, WPARAM event, LPARAM record, DWORD timeout) {
    bool delivered;
    winapi::detail::SendToWindow(window, WM_DEVICECHANGE, event, record, timeout, &delivered);
}

}  // namespace

void BroadcastNodesChanged() {
    const DWORD timeout = BroadcastTimeout();
    for (HWND window : winapi::detail::TopLevelWindows()) {
        SendDeviceChange(window, DBT_DEVNODES_CHANGED, 0, timeout);
    }
}

void BroadcastInterface(UINT event, const GUID& interfaceClass, const std::string& path) {
    const DWORD timeout = BroadcastTimeout();
    // Exactly as long as the record is, so that a reader going past its end is caught.
    const std::size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + path.size() + 1;
    std::unique_ptr<void, void (*)(void*)> storage(::operator new(size),
                                                   [](void* p) { ::operator delete(p); });
    auto* record = static_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(storage.get());
    record->dbcc_size = static_cast<DWORD>(size);
    record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    record->dbcc_reserved = 0;
    record->dbcc_classguid = interfaceClass;
    std::memcpy(record->dbcc_name, path.c_str(), path.size() + 1);
    for (HWND window : winapi::detail::InterfaceNotificationTargets(interfaceClass)) {
        SendDeviceChange(window, event, reinterpret_cast<LPARAM>(record), timeout);
    }
}

}  // namespace sim::detail
