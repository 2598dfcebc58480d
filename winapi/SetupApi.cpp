// SetupAPI over snapshots of the simulated device tree. A set's members, their interfaces and
// paths are fixed when it is made (sets made while the tree stays as it is share them); instance ids and properties are read from the node when
// asked, so they fail once a member that was present has gone. Records are checked as
// Windows checks them: a cbSize other than the record's own size is ERROR_INVALID_USER_BUFFER.
#include <cstddef>
#include <cstring>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>

#include "seam/DeviceTree.h"
#include "seam/Layer.h"
#include "winapi/kernel.h"
#include "winapi/registry.h"
#include "winapi/setupapi.h"

namespace {

// Where the last interface enumeration of a set found its interface, so that a walk by
// rising index takes linear time in all.
struct InterfaceCursor {
    bool Valid = false;
    GUID InterfaceClass{};
    bool OfNode = false;
    std::size_t Node = 0;
    DWORD Index = 0;
    std::size_t Position = 0;  // into Snapshot->Interfaces
};

struct DeviceInfoSet {
    std::shared_ptr<const sim::detail::Snapshot> Snapshot;  // never null
    InterfaceCursor LastInterface;  // set lock held
};

// Calls on a set hold this lock, so that a set destroyed meanwhile is not used.
struct SetTable {
    std::mutex Lock;
    std::set<const DeviceInfoSet*> Live;
};

SetTable& Sets() {
    static auto* sets = new SetTable;
    return *sets;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// The live set behind the handle, or null. Set lock held.
DeviceInfoSet* Resolve(HDEVINFO handle) {
    auto* set = static_cast<DeviceInfoSet*>(handle);
    return Sets().Live.count(set) ? set : nullptr;
}

// The node a device record names, or an error. Set lock held.
DWORD NodeIndex(const DeviceInfoSet& set, const SP_DEVINFO_DATA* data, std::size_t& index) {
    if (!data) return ERROR_INVALID_PARAMETER;
    if (data->cbSize != sizeof(SP_DEVINFO_DATA)) return ERROR_INVALID_USER_BUFFER;
    if (data->Reserved >= set.Snapshot->Nodes.size() ||
        set.Snapshot->Nodes[data->Reserved].Id != data->DevInst) {
        return ERROR_INVALID_PARAMETER;
    }
    index = data->Reserved;
    return ERROR_SUCCESS;
}

void FillDeviceRecord(const DeviceInfoSet& set, std::size_t index, SP_DEVINFO_DATA* data) {
    const sim::detail::SnapshotNode& node = set.Snapshot->Nodes[index];
    data->ClassGuid = node.SetupClass.value_or(GUID_NULL);
    data->DevInst = node.Id;
    data->Reserved = static_cast<DWORD>(index);
}

// Copies a value out as the property calls do: the needed size always, the bytes if they fit.
BOOL CopyOut(const std::string& value, BYTE* buffer, DWORD size, PDWORD required) {
    const DWORD needed = static_cast<DWORD>(value.size());
    if (required) *required = needed;
    if (!buffer && size > 0) return Fail(ERROR_INVALID_USER_BUFFER);
    if (size < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, value.data(), needed);
    return TRUE;
}

std::string GuidText(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

}  // namespace

std::size_t winapi::detail::DeviceInfoSetCount() {
    std::lock_guard lock(Sets().Lock);
    return Sets().Live.size();
}

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent,
                                     DWORD flags) {
    auto set = std::make_unique<DeviceInfoSet>();
    if (DWORD error = sim::detail::TakeSnapshot(classGuid, enumerator, flags, set->Snapshot)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard lock(Sets().Lock);
    Sets().Live.insert(set.get());
    return set.release();
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD index, PSP_DEVINFO_DATA data) {
    std::lock_guard lock(Sets().Lock);
    DeviceInfoSet* set = Resolve(handle);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!data) return Fail(ERROR_INVALID_PARAMETER);
    if (data->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    if (index >= set->Snapshot->Nodes.size()) return Fail(ERROR_NO_MORE_ITEMS);
    FillDeviceRecord(*set, index, data);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstanceIdA(HDEVINFO handle, PSP_DEVINFO_DATA data, PSTR id,
                                        DWORD idLength, PDWORD required) {
    std::lock_guard lock(Sets().Lock);
    DeviceInfoSet* set = Resolve(handle);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    std::size_t index;
    if (DWORD error = NodeIndex(*set, data, index)) return Fail(error);
    std::string instanceId;
    if (DWORD error = sim::detail::ReadInstanceId(set->Snapshot->Nodes[index], instanceId)) {
        return Fail(error);
    }
    instanceId.push_back('\0');
    return CopyOut(instanceId, reinterpret_cast<BYTE*>(id), idLength, required);
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA data,
                                        const GUID* interfaceClass, DWORD index,
                                        PSP_DEVICE_INTERFACE_DATA interfaceData) {
    std::lock_guard lock(Sets().Lock);
    DeviceInfoSet* set = Resolve(handle);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!interfaceClass || !interfaceData) return Fail(ERROR_INVALID_PARAMETER);
    if (interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    std::size_t node = 0;
    if (data) {
        if (DWORD error = NodeIndex(*set, data, node)) return Fail(error);
    }
    const auto& interfaces = set->Snapshot->Interfaces;
    InterfaceCursor& last = set->LastInterface;
    DWORD seen = 0;
    std::size_t from = 0;
    if (last.Valid && last.InterfaceClass == *interfaceClass && last.OfNode == (data != nullptr) &&
        last.Node == node && last.Index <= index) {
        seen = last.Index;
        from = last.Position;
    }
    for (std::size_t i = from; i < interfaces.size(); ++i) {
        if (interfaces[i].InterfaceClass != *interfaceClass ||
            (data && interfaces[i].Node != node)) {
            continue;
        }
        if (seen++ == index) {
            last = {true, *interfaceClass, data != nullptr, node, index, i};
            interfaceData->InterfaceClassGuid = interfaces[i].InterfaceClass;
            interfaceData->Flags = interfaces[i].Active ? SPINT_ACTIVE : 0;
            interfaceData->Reserved = static_cast<DWORD>(i);
            return TRUE;
        }
    }
    return Fail(ERROR_NO_MORE_ITEMS);
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO handle,
                                             PSP_DEVICE_INTERFACE_DATA interfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                             DWORD detailSize, PDWORD required,
                                             PSP_DEVINFO_DATA data) {
    std::lock_guard lock(Sets().Lock);
    DeviceInfoSet* set = Resolve(handle);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!interfaceData) return Fail(ERROR_INVALID_PARAMETER);
    if (interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    if (interfaceData->Reserved >= set->Snapshot->Interfaces.size()) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (detail ? detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) ||
                     detailSize < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)
               : detailSize != 0) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    if (data && data->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    const sim::detail::SnapshotInterface& entry = set->Snapshot->Interfaces[interfaceData->Reserved];
    constexpr std::size_t pathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    const DWORD needed = static_cast<DWORD>(pathOffset + entry.Path.size() + 1);
    if (required) *required = needed;
    if (data) FillDeviceRecord(*set, entry.Node, data);
    if (detailSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(reinterpret_cast<char*>(detail) + pathOffset, entry.Path.c_str(),
                entry.Path.size() + 1);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO handle, PSP_DEVINFO_DATA data,
                                              DWORD property, PDWORD type, PBYTE buffer,
                                              DWORD bufferSize, PDWORD required) {
    std::lock_guard lock(Sets().Lock);
    DeviceInfoSet* set = Resolve(handle);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    std::size_t index;
    if (DWORD error = NodeIndex(*set, data, index)) return Fail(error);
    sim::detail::NodeProperties node;
    if (DWORD error = sim::detail::ReadNode(set->Snapshot->Nodes[index], node)) return Fail(error);
    std::string value;
    DWORD valueType = REG_SZ;
    switch (property) {
        case SPDRP_HARDWAREID:
            if (node.HardwareIds.empty()) return Fail(ERROR_INVALID_DATA);
            for (const std::string& id : node.HardwareIds) value.append(id).push_back('\0');
            value.push_back('\0');
            valueType = REG_MULTI_SZ;
            break;
        case SPDRP_LOCATION_INFORMATION:
            if (!node.Location) return Fail(ERROR_INVALID_DATA);
            value = *node.Location + '\0';
            break;
        case SPDRP_CLASSGUID:
            if (!node.SetupClass) return Fail(ERROR_INVALID_DATA);
            value = GuidText(*node.SetupClass) + '\0';
            break;
        default:
            // Every other property is absent from the simulated nodes.
            return Fail(ERROR_INVALID_DATA);
    }
    if (type) *type = valueType;
    return CopyOut(value, buffer, bufferSize, required);
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
    std::lock_guard lock(Sets().Lock);
    DeviceInfoSet* set = Resolve(handle);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    Sets().Live.erase(set);
    delete set;
    return TRUE;
}
