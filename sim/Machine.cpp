// Reset, the registry helpers for tests and the inspection calls.
#include "sim/Machine.h"

#include <cstring>

#include "seam/Faults.h"
#include "seam/Layer.h"
#include "seam/PhoneDriver.h"
#include "sim/State.h"
#include "winapi/registry.h"
#include "winapi/timescale.h"

namespace sim {
namespace {

HKEY RootOf(HKEY root) {
    return root ? root : HKEY_LOCAL_MACHINE;
}

// A key of the store, created when missing; null if that fails.
HKEY CreateKey(const std::string& key, HKEY root) {
    HKEY handle = nullptr;
    if (RegCreateKeyExA(RootOf(root), key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &handle, nullptr) != ERROR_SUCCESS) {
        return nullptr;
    }
    return handle;
}

std::optional<std::vector<BYTE>> ReadValue(const std::string& key, const std::string& name,
                                           HKEY root, DWORD expectedType) {
    HKEY handle = nullptr;
    if (RegOpenKeyExA(RootOf(root), key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0;
    DWORD size = 0;
    std::optional<std::vector<BYTE>> result;
    if (RegQueryValueExA(handle, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == expectedType) {
        std::vector<BYTE> data(size);
        if (RegQueryValueExA(handle, name.c_str(), nullptr, &type, data.data(), &size) ==
            ERROR_SUCCESS) {
            data.resize(size);
            result = std::move(data);
        }
    }
    RegCloseKey(handle);
    return result;
}

}  // namespace

void Reset() {
    detail::MachineState& machine = detail::Machine();
    std::vector<std::shared_ptr<winapi::detail::IoRequest>> pending;
    {
        std::lock_guard lock(machine.Lock);
        for (const auto& state : machine.Interfaces) {
            state->Connected = false;
            state->Active = false;
            for (auto& request : detail::TakePending(*state)) pending.push_back(std::move(request));
        }
        detail::TreeChanged(machine);
        detail::ClearDeviceTree(machine);
        machine.Phones.clear();
        machine.ClassDevsErrors.clear();
        machine.BroadcastTimeout = 5000;
        machine.Changed.notify_all();
    }
    detail::FailRequests(pending);
    detail::ResetCalls();
    {
        // Plugs still starting find their phone gone at their next step.
        std::unique_lock lock(machine.Lock);
        machine.Changed.wait(lock, [&] { return machine.Starting == 0; });
        machine.Start = DefaultPhoneStart;
    }
    winapi::detail::ResetRegistry();
    winapi::detail::SetHandleReuse(false);
    winapi::SetTimeScale(1.0);
}

void SetHandleReuse(bool reuse) {
    winapi::detail::SetHandleReuse(reuse);
}

void SetBroadcastTimeout(DWORD ms) {
    std::lock_guard lock(detail::Machine().Lock);
    detail::Machine().BroadcastTimeout = ms;
}

void RegistryWriteString(const std::string& key, const std::string& name, const std::string& value,
                         HKEY root) {
    if (HKEY handle = CreateKey(key, root)) {
        RegSetValueExA(handle, name.c_str(), 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
        RegCloseKey(handle);
    }
}

void RegistryWriteDword(const std::string& key, const std::string& name, DWORD value, HKEY root) {
    if (HKEY handle = CreateKey(key, root)) {
        RegSetValueExA(handle, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof value);
        RegCloseKey(handle);
    }
}

std::optional<std::string> RegistryReadString(const std::string& key, const std::string& name,
                                              HKEY root) {
    std::optional<std::vector<BYTE>> data = ReadValue(key, name, root, REG_SZ);
    if (!data) return std::nullopt;
    std::string text(data->begin(), data->end());
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::optional<DWORD> RegistryReadDword(const std::string& key, const std::string& name, HKEY root) {
    std::optional<std::vector<BYTE>> data = ReadValue(key, name, root, REG_DWORD);
    if (!data || data->size() != sizeof(DWORD)) return std::nullopt;
    DWORD value;
    std::memcpy(&value, data->data(), sizeof value);
    return value;
}

void RegistryDeleteTree(const std::string& key, HKEY root) {
    RegDeleteTreeA(RootOf(root), key.c_str());
}

std::vector<WindowInfo> Windows() {
    std::vector<WindowInfo> result;
    for (const auto& record : winapi::detail::WindowRecords()) {
        result.push_back(
            {record.Window, record.ClassName, record.Title, record.Owner, record.Visible});
    }
    return result;
}

std::size_t WindowClasses() {
    return winapi::detail::WindowClassCount();
}

std::size_t DeviceNotifications() {
    return winapi::detail::DeviceNotificationCount();
}

std::size_t OpenDeviceFiles() {
    std::lock_guard lock(detail::Machine().Lock);
    return detail::Machine().OpenFileCount;
}

std::size_t DeviceInfoSets() {
    return winapi::detail::DeviceInfoSetCount();
}

std::size_t Handles() {
    return winapi::detail::HandleCount();
}

std::size_t Threads() {
    return winapi::detail::RunningThreadCount();
}

}  // namespace sim
