// Device nodes and interfaces: plugging and unplugging phones and plain devices, the ids and
// paths Windows gives them, and the snapshots behind SetupAPI sets.
#include "sim/DeviceTree.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "sim/Broadcast.h"
#include "sim/PhoneDriver.h"
#include "sim/State.h"
#include "winapi/dbt.h"
#include "winapi/setupapi.h"

namespace sim::detail {
namespace {

std::string Format(const char* format, unsigned a, unsigned b = 0) {
    char text[64];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return text;
}

bool SameText(const std::string& a, const std::string& b) {
    return Lower(a) == Lower(b);
}

std::string GuidText(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Throws when a present node has the instance id. Machine lock held.
void CheckAbsent(MachineState& machine, const std::string& instance) {
    const Node* existing = FindNode(machine, instance);
    if (existing && existing->Present) {
        throw std::invalid_argument("node already present: " + instance);
    }
}

// A node with this instance id comes back when its device is plugged again, as on Windows.
// Machine lock held; throws when a present node has the id.
NodeId AddNode(MachineState& machine, Node node) {
    CheckAbsent(machine, node.InstanceId);
    return PutNode(machine, std::move(node));
}

Node& NodeOf(MachineState& machine, NodeId node) {
    Node* found = FindNode(machine, node);
    if (!found) throw std::out_of_range("no such node");
    return *found;
}

struct Announced {
    std::vector<std::pair<GUID, std::string>> Entries;  // class and path, in phone order
};

Announced InterfacesOf(const Phone& phone) {
    Announced result;
    for (const auto& state : phone.Interfaces) {
        result.Entries.emplace_back(state->Layout.InterfaceClass, state->Path);
    }
    return result;
}

}  // namespace

namespace {

constexpr DWORD MemberFlags = DIGCF_DEVICEINTERFACE | DIGCF_ALLCLASSES | DIGCF_PRESENT;
constexpr std::size_t SharedSnapshotsKept = 8;

// The members as the tree holds them now. Machine lock held.
Snapshot MakeSnapshot(const MachineState& machine, const GUID* classGuid, const char* enumerator,
                      DWORD flags) {
    const bool byInterface = flags & DIGCF_DEVICEINTERFACE;
    const bool allClasses = flags & DIGCF_ALLCLASSES;
    const bool presentOnly = flags & DIGCF_PRESENT;
    Snapshot snapshot;
    auto interfaceListed = [&](const InterfaceState& state) {
        return state.Active || !presentOnly;
    };
    auto isMember = [&](const Node& node, const std::vector<NodeInterface>& interfaces) {
        // By interface class, the node's interfaces are looked at first: most nodes have none
        // of the class, and are passed over without reading the node.
        const bool byClass = byInterface && !allClasses;
        if (byClass && std::none_of(interfaces.begin(), interfaces.end(),
                                    [&](const NodeInterface& entry) {
                                        return entry.InterfaceClass == *classGuid &&
                                               interfaceListed(*entry.State);
                                    })) {
            return false;
        }
        if (presentOnly && !node.Present) return false;
        // An enumerator names the first part of instance ids, or one whole instance id.
        if (enumerator) {
            const std::string text = enumerator;
            const bool whole = text.find('\\') != std::string::npos;
            if (!SameText(
                    whole ? node.InstanceId : node.InstanceId.substr(0, node.InstanceId.find('\\')),
                    text)) {
                return false;
            }
        }
        if (allClasses || byClass) return true;
        return node.SetupClass ? *node.SetupClass == *classGuid : *classGuid == GUID_NULL;
    };
    // The slots are in machine order, as the nodes are.
    const DeviceIndex& tree = machine.Index;
    for (std::size_t slot = 0; slot < tree.NodesById.size(); ++slot) {
        const Node* node = tree.NodesById[slot].Entry;
        const auto& interfaces = tree.NodesById[slot].Interfaces;
        if (!node || !isMember(*node, interfaces)) continue;
        const std::size_t index = snapshot.Nodes.size();
        snapshot.Nodes.push_back({static_cast<NodeId>(tree.FirstNode + slot), node->SetupClass,
                                  node->Present, node->InstanceId, node->Replacements});
        for (const NodeInterface& entry : interfaces) {
            const InterfaceState& state = *entry.State;
            if (interfaceListed(state)) {
                snapshot.Interfaces.push_back(
                    {entry.InterfaceClass, state.Path, index, state.Active});
            }
        }
    }
    return snapshot;
}

bool SameQuery(const SharedSnapshot& shared, const GUID* classGuid, const char* enumerator,
               DWORD flags) {
    return shared.Flags == flags && shared.ClassGuid.has_value() == (classGuid != nullptr) &&
           (!classGuid || *shared.ClassGuid == *classGuid) &&
           shared.Enumerator.has_value() == (enumerator != nullptr) &&
           (!enumerator || *shared.Enumerator == enumerator);
}

}  // namespace

DWORD TakeSnapshot(const GUID* classGuid, const char* enumerator, DWORD flags,
                   std::shared_ptr<const Snapshot>& snapshot) {
    flags &= MemberFlags;
    if (!classGuid && !(flags & DIGCF_ALLCLASSES)) return ERROR_INVALID_PARAMETER;
    MachineState& machine = Machine();
    std::lock_guard lock(machine.Lock);
    if (classGuid) {
        for (const auto& [errorClass, error] : machine.ClassDevsErrors) {
            if (errorClass == *classGuid) return error;
        }
    }
    for (const SharedSnapshot& shared : machine.Snapshots) {
        if (SameQuery(shared, classGuid, enumerator, flags)) {
            snapshot = shared.Members;
            return ERROR_SUCCESS;
        }
    }
    snapshot = std::make_shared<const Snapshot>(
        MakeSnapshot(machine, classGuid, enumerator, flags));
    if (machine.Snapshots.size() == SharedSnapshotsKept) {
        machine.Snapshots.erase(machine.Snapshots.begin());
    }
    machine.Snapshots.push_back(
        {classGuid ? std::optional<GUID>(*classGuid) : std::nullopt,
         enumerator ? std::optional<std::string>(enumerator) : std::nullopt, flags, snapshot});
    return ERROR_SUCCESS;
}

namespace {

// The member's node, or null when it is gone or no longer present as it was. Machine lock
// held.
const Node* MemberNode(MachineState& machine, const SnapshotNode& member) {
    const Node* node = FindNode(machine, member.Id);
    if (!node || (member.Present && !node->Present)) return nullptr;
    return node;
}

}  // namespace

DWORD ReadNode(const SnapshotNode& member, NodeProperties& current) {
    MachineState& machine = Machine();
    std::lock_guard lock(machine.Lock);
    const Node* node = MemberNode(machine, member);
    if (!node) return ERROR_NO_SUCH_DEVINST;
    current = {node->InstanceId, node->SetupClass, node->HardwareIds, node->Location};
    return ERROR_SUCCESS;
}

DWORD ReadInstanceId(const SnapshotNode& member, std::string& instanceId) {
    MachineState& machine = Machine();
    std::lock_guard lock(machine.Lock);
    const Node* node = MemberNode(machine, member);
    if (!node) return ERROR_NO_SUCH_DEVINST;
    instanceId = node->Replacements == member.Replacements ? member.InstanceId : node->InstanceId;
    return ERROR_SUCCESS;
}

// Adds the node and interface of one more function of a phone. Machine lock held.
void AddInterface(MachineState& machine, PhoneId id, Phone& phone, const InterfaceSpec& entry) {
    const PhoneSpec& layout = phone.Layout;
    const std::string device = Format("VID_%04X&PID_%04X", layout.Vendor, layout.Product);
    const std::string function = device + Format("&MI_%02X", entry.InterfaceNumber);
    const std::string instance = layout.ParentIdPrefix + Format("&%04X", entry.InterfaceNumber);
    const NodeId node = AddNode(machine, {"USB\\" + function + "\\" + instance,
                                          {"USB\\" + device + "&REV_0100" +
                                               Format("&MI_%02X", entry.InterfaceNumber),
                                           "USB\\" + function},
                                          SetupClassPhone,
                                          std::nullopt,
                                          id,
                                          true});
    auto state = std::make_shared<InterfaceState>();
    state->Phone = id;
    state->Index = phone.Interfaces.size();
    state->Node = node;
    state->Path = "\\\\?\\" + Lower("usb#" + function + "#" + instance + "#") +
                  GuidText(entry.InterfaceClass);
    state->Layout = entry;
    // A path that comes back replaces its earlier, removed interface.
    PutInterface(machine, state);
    phone.Interfaces.push_back(std::move(state));
}

}  // namespace sim::detail

using namespace sim::detail;

namespace sim {

PhoneId PlugPhone(const PhoneSpec& layout) {
    std::set<unsigned> numbers;
    for (const InterfaceSpec& entry : layout.Interfaces) {
        if (entry.InterfaceNumber > 0xFF || !numbers.insert(entry.InterfaceNumber).second) {
            throw std::invalid_argument("interface numbers must be unique and below 256");
        }
    }
    const std::string device = Format("VID_%04X&PID_%04X", layout.Vendor, layout.Product);
    // The parent is found through this key before the module sees any node.
    RegistryWriteString(
        "SYSTEM\\CurrentControlSet\\Enum\\USB\\" + device + "\\" + layout.ParentInstance,
        "ParentIdPrefix", layout.ParentIdPrefix);
    MachineState& machine = Machine();
    Announced arrived;
    PhoneId id;
    {
        std::lock_guard lock(machine.Lock);
        // Checked first, so that a refused plug leaves nothing behind.
        CheckAbsent(machine, "USB\\" + device + "\\" + layout.ParentInstance);
        for (const InterfaceSpec& entry : layout.Interfaces) {
            CheckAbsent(machine, "USB\\" + device + Format("&MI_%02X\\", entry.InterfaceNumber) +
                                     layout.ParentIdPrefix + Format("&%04X", entry.InterfaceNumber));
        }
        id = machine.NextPhone++;
        Phone phone{layout, 0, {}, true, {}};
        phone.Parent = AddNode(machine, {"USB\\" + device + "\\" + layout.ParentInstance,
                                         {"USB\\" + device + "&REV_0100", "USB\\" + device},
                                         SetupClassUsb,
                                         layout.Location,
                                         id,
                                         true});
        for (const InterfaceSpec& entry : layout.Interfaces) {
            AddInterface(machine, id, phone, entry);
        }
        arrived = InterfacesOf(phone);
        machine.Phones.emplace(id, std::move(phone));
        machine.Changed.notify_all();
    }
    BroadcastNodesChanged();
    for (const auto& [interfaceClass, path] : arrived.Entries) {
        BroadcastNodesChanged();
        BroadcastInterface(DBT_DEVICEARRIVAL, interfaceClass, path);
    }
    return id;
}

void UnplugPhone(PhoneId id) {
    MachineState& machine = Machine();
    std::vector<std::shared_ptr<winapi::detail::IoRequest>> pending;
    std::vector<RemovalRegistration> removal;
    Announced removed;
    {
        std::lock_guard lock(machine.Lock);
        auto found = machine.Phones.find(id);
        // A phone unplugged before is forgotten: a second unplug does nothing.
        if (found == machine.Phones.end() && id != 0 && id < machine.NextPhone) return;
        Phone& phone = PhoneOf(machine, id);
        if (!phone.Connected) return;
        phone.Connected = false;
        for (const auto& state : phone.Interfaces) {
            state->Connected = false;
            for (auto& request : TakePending(*state)) pending.push_back(std::move(request));
        }
        removal = std::move(phone.Removal);
        phone.Removal.clear();
        removed = InterfacesOf(phone);
    }
    FailRequests(pending);
    for (const RemovalRegistration& entry : removal) {
        winapi::detail::EventReference(entry.Value).Set();
    }
    {
        std::lock_guard lock(machine.Lock);
        Phone& phone = PhoneOf(machine, id);
        for (const auto& state : phone.Interfaces) {
            state->Active = false;
            NodeOf(machine, state->Node).Present = false;
        }
        NodeOf(machine, phone.Parent).Present = false;
        TreeChanged(machine);
        ForgetPhone(machine, id);
        machine.Changed.notify_all();
    }
    for (const auto& [interfaceClass, path] : removed.Entries) {
        BroadcastInterface(DBT_DEVICEREMOVECOMPLETE, interfaceClass, path);
        BroadcastNodesChanged();
    }
    BroadcastNodesChanged();
}

void PlugInterface(PhoneId id, const InterfaceSpec& entry) {
    MachineState& machine = Machine();
    std::pair<GUID, std::string> arrived;
    {
        std::lock_guard lock(machine.Lock);
        Phone& phone = PhoneOf(machine, id);
        for (const auto& state : phone.Interfaces) {
            if (state->Layout.InterfaceNumber == entry.InterfaceNumber || entry.InterfaceNumber > 0xFF) {
                throw std::invalid_argument("interface numbers must be unique and below 256");
            }
        }
        if (!phone.Connected) return;
        AddInterface(machine, id, phone, entry);
        arrived = {entry.InterfaceClass, phone.Interfaces.back()->Path};
        machine.Changed.notify_all();
    }
    BroadcastNodesChanged();
    BroadcastInterface(DBT_DEVICEARRIVAL, arrived.first, arrived.second);
}

std::string InterfacePath(PhoneId phone, std::size_t index) {
    std::lock_guard lock(Machine().Lock);
    return InterfaceOf(Machine(), phone, index).Path;
}

std::size_t InterfaceCount(PhoneId phone) {
    std::lock_guard lock(Machine().Lock);
    return PhoneOf(Machine(), phone).Interfaces.size();
}

std::string InterfaceInstanceId(PhoneId phone, std::size_t index) {
    std::lock_guard lock(Machine().Lock);
    return NodeOf(Machine(), InterfaceOf(Machine(), phone, index).Node).InstanceId;
}

std::string ParentInstanceId(PhoneId phone) {
    std::lock_guard lock(Machine().Lock);
    return NodeOf(Machine(), PhoneOf(Machine(), phone).Parent).InstanceId;
}

NodeId PhoneNode(PhoneId phone) {
    std::lock_guard lock(Machine().Lock);
    return PhoneOf(Machine(), phone).Parent;
}

NodeId InterfaceNode(PhoneId phone, std::size_t index) {
    std::lock_guard lock(Machine().Lock);
    return InterfaceOf(Machine(), phone, index).Node;
}

NodeId PlugDevice(const DeviceSpec& layout) {
    if (layout.HardwareIds.empty()) throw std::invalid_argument("a device needs a hardware id");
    MachineState& machine = Machine();
    NodeId id;
    {
        std::lock_guard lock(machine.Lock);
        std::string instance = layout.InstanceId;
        if (instance.empty())
            instance = layout.HardwareIds.front() + "\\" + std::to_string(machine.NextNode);
        id =
            AddNode(machine, {instance, layout.HardwareIds, layout.SetupClass, layout.Location, 0, true});
    }
    BroadcastNodesChanged();
    return id;
}

void UnplugDevice(NodeId node) {
    {
        std::lock_guard lock(Machine().Lock);
        Node& entry = NodeOf(Machine(), node);
        if (entry.Phone != 0) throw std::invalid_argument("unplug a phone with UnplugPhone");
        if (!entry.Present) return;
        entry.Present = false;
        TreeChanged(Machine());
    }
    BroadcastNodesChanged();
}

void SetNodeClass(NodeId node, std::optional<GUID> setupClass) {
    {
        std::lock_guard lock(Machine().Lock);
        NodeOf(Machine(), node).SetupClass = setupClass;
        TreeChanged(Machine());
    }
    BroadcastNodesChanged();
}

void SetClassDevsError(const GUID& classGuid, DWORD error) {
    std::lock_guard lock(Machine().Lock);
    auto& errors = Machine().ClassDevsErrors;
    std::erase_if(errors, [&](const auto& entry) { return entry.first == classGuid; });
    if (error != ERROR_SUCCESS) errors.emplace_back(classGuid, error);
}

}  // namespace sim
