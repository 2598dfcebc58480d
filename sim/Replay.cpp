#include "sim/Replay.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "platform/PhoneDriver.h"
#include "sim/Broadcast.h"
#include "sim/State.h"
#include "winapi/dbt.h"
#include "winapi/registry.h"

namespace sim {
namespace {

using snapshot::PhoneInterface;
using snapshot::RequestAnswer;

// As the machine's own ids compare: the C runtime's upper-casing.
std::string Upper(std::string text) {
    _strupr(text.data());
    return text;
}

std::u16string Utf16(const std::vector<BYTE>& bytes) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return text;
}

// The driver's answer to one request, and what a completed one carries.
Answer AnswerOf(const std::optional<RequestAnswer>& recorded) {
    if (!recorded) return Answer::AtOnce();
    switch (recorded->What) {
        case RequestAnswer::Outcome::Completed:
            return Answer::AtOnce();
        case RequestAnswer::Outcome::Failed:
            return Answer::Fail(recorded->Error);
        case RequestAnswer::Outcome::Pending:
            return Answer::Never();
    }
    return Answer::AtOnce();
}

bool Completed(const std::optional<RequestAnswer>& recorded) {
    return recorded && recorded->What == RequestAnswer::Outcome::Completed;
}

InterfaceSpec LayoutOf(const PhoneInterface& entry) {
    InterfaceSpec layout;
    layout.InterfaceClass = entry.InterfaceClass;
    layout.OpenError = entry.Open == PhoneInterface::Access::Opened ? 0 : entry.OpenError;
    if (Completed(entry.ServiceName) && !entry.ServiceName->Bytes.empty()) {
        layout.ServiceName = Utf16(entry.ServiceName->Bytes);
    }
    if (Completed(entry.InterfaceFlag) && entry.InterfaceFlag->Bytes.size() == sizeof(DWORD)) {
        std::memcpy(&layout.InterfaceFlag, entry.InterfaceFlag->Bytes.data(), sizeof(DWORD));
    }
    if (Completed(entry.DeviceInfo)) layout.DeviceName = Utf16(entry.DeviceInfo->Bytes);
    layout.Answers[IOCTL_USBPHONE_GET_SERVICE_NAME] = AnswerOf(entry.ServiceName);
    layout.Answers[IOCTL_USBPHONE_GET_INTERFACE_FLAG] = AnswerOf(entry.InterfaceFlag);
    layout.Answers[IOCTL_USBPHONE_GET_DEVICE_INFO] = AnswerOf(entry.DeviceInfo);
    return layout;
}

// Every id and path once, none of them present already. Machine lock held.
void CheckPluggable(const detail::MachineState& machine, const snapshot::Snapshot& snapshot) {
    std::set<std::string> ids;
    for (const auto& [id, node] : machine.Nodes) {
        if (node.Present) ids.insert(Upper(node.InstanceId));
    }
    for (std::size_t i = 0; i < snapshot.Nodes.size(); ++i) {
        if (!ids.insert(Upper(snapshot.Nodes[i].InstanceId)).second) {
            throw ReplayError("Nodes[" + std::to_string(i) + "].InstanceId: present already");
        }
    }
    std::set<std::string> interfaceNodes;
    std::set<std::string> paths;
    for (const auto& state : machine.Interfaces) {
        if (state->Active) paths.insert(Upper(state->Path));
    }
    for (std::size_t i = 0; i < snapshot.Interfaces.size(); ++i) {
        const PhoneInterface& entry = snapshot.Interfaces[i];
        const std::string place = "Interfaces[" + std::to_string(i) + "]";
        if (!paths.insert(Upper(entry.Path)).second) {
            throw ReplayError(place + ".Path: present already");
        }
        const std::string id = Upper(entry.InstanceId);
        const bool recordedNode = std::any_of(
            snapshot.Nodes.begin(), snapshot.Nodes.end(),
            [&](const snapshot::DeviceNode& node) { return Upper(node.InstanceId) == id; });
        if (!recordedNode && !interfaceNodes.count(id) && ids.count(id)) {
            throw ReplayError(place + ".InstanceId: present already");
        }
        interfaceNodes.insert(id);
    }
}

void WriteRegistry(const snapshot::Snapshot& snapshot, const std::string& registryBase) {
    for (const snapshot::PhoneParent& parent : snapshot.Parents) {
        RegistryWriteString("SYSTEM\\CurrentControlSet\\Enum\\USB\\" + parent.RegistryKey,
                            "ParentIdPrefix", parent.ParentIdPrefix);
    }
    for (const snapshot::Configuration& entry : snapshot.Configurations) {
        const std::string key = registryBase + "Configurations\\" + entry.Name;
        // The key exists even when it holds no value.
        HKEY created = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &created, nullptr) == ERROR_SUCCESS) {
            RegCloseKey(created);
        }
        if (entry.VendorID) RegistryWriteDword(key, "VendorID", *entry.VendorID);
        if (entry.ProdIDMin) RegistryWriteDword(key, "ProdIDMin", *entry.ProdIDMin);
        if (entry.ProdIDMax) RegistryWriteDword(key, "ProdIDMax", *entry.ProdIDMax);
        if (entry.ProdIDString) RegistryWriteString(key, "ProdIDString", *entry.ProdIDString);
    }
}

}  // namespace

Replayed Replay(const snapshot::Snapshot& snapshot, const std::string& registryBase) {
    detail::MachineState& machine = detail::Machine();
    {
        std::lock_guard lock(machine.Lock);
        CheckPluggable(machine, snapshot);
    }
    WriteRegistry(snapshot, registryBase);

    Replayed result;
    std::vector<std::pair<GUID, std::string>> arrived;
    {
        std::lock_guard lock(machine.Lock);
        CheckPluggable(machine, snapshot);  // again: another thread may have plugged meanwhile
        std::map<std::string, NodeId> nodes;  // by upper-case instance id
        for (const snapshot::DeviceNode& recorded : snapshot.Nodes) {
            // A node replayed again comes back with its id, as on Windows.
            nodes[Upper(recorded.InstanceId)] =
                detail::PutNode(machine, {recorded.InstanceId, recorded.HardwareIds,
                                          recorded.SetupClass, recorded.Location, 0, true});
        }
        std::map<std::string, PhoneId> phones;  // by parent key
        for (const PhoneInterface& entry : snapshot.Interfaces) {
            auto [phone, added] = phones.try_emplace(entry.Parent);
            if (added) {
                phone->second = machine.NextPhone++;
                // Without a recorded parent node the phone stands on its first interface's node.
                const auto parentNode = entry.Parent.empty()
                                            ? nodes.end()
                                            : nodes.find(Upper("USB\\" + entry.Parent));
                detail::Phone record;
                if (parentNode != nodes.end()) record.Parent = parentNode->second;
                machine.Phones.emplace(phone->second, std::move(record));
                result.Phones.push_back(phone->second);
            }
            detail::Phone& record = machine.Phones.at(phone->second);
            const std::string id = Upper(entry.InstanceId);
            auto node = nodes.find(id);
            if (node == nodes.end()) {
                node = nodes.emplace(id, detail::PutNode(machine, {entry.InstanceId, {},
                                                                   SetupClassPhone, std::nullopt,
                                                                   0, true}))
                           .first;
            }
            if (record.Parent == 0) record.Parent = node->second;
            machine.Nodes.at(node->second).Phone = phone->second;
            machine.Nodes.at(record.Parent).Phone = phone->second;

            auto state = std::make_shared<detail::InterfaceState>();
            state->Phone = phone->second;
            state->Index = record.Interfaces.size();
            state->Node = node->second;
            state->Path = entry.Path;
            state->Layout = LayoutOf(entry);
            state->Started = true;
            state->Active = true;
            detail::PutInterface(machine, state);
            record.Interfaces.push_back(std::move(state));
            arrived.emplace_back(entry.InterfaceClass, entry.Path);
        }
        for (const auto& [id, node] : nodes) {
            if (machine.Nodes.at(node).Phone == 0) result.Devices.push_back(node);
        }
        machine.Changed.notify_all();
    }
    std::sort(result.Devices.begin(), result.Devices.end());
    detail::BroadcastNodesChanged();
    for (const auto& [interfaceClass, path] : arrived) {
        detail::BroadcastNodesChanged();
        detail::BroadcastInterface(DBT_DEVICEARRIVAL, interfaceClass, path);
    }
    return result;
}

}  // namespace sim
