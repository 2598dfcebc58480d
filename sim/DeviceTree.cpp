// Device nodes and interfaces: plugging and unplugging phones and plain devices, the ids and
// paths Windows gives them, and the snapshots behind SetupAPI sets.
#include "seam/DeviceTree.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "seam/Faults.h"
#include "seam/PhoneDriver.h"
#include "sim/Broadcast.h"
#include "sim/Scheduler.h"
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

// The started interfaces.

Announced InterfacesOf(const Phone& phone) {
    Announced result;
    for (const auto& state : phone.Interfaces) {
        if (state->Started) result.Entries.emplace_back(state->Layout.InterfaceClass, state->Path);
    }
    return result;
}

}  // namespace

namespace {

constexpr DWORD MemberFlags = DIGCF_DEVICEINTERFACE | DIGCF_ALLCLASSES | DIGCF_PRESENT;
constexpr std::size_t SharedSnapshotsKept = 8;

// A set made by interface class lists the interfaces as Windows keeps them under the class's
// key: sorted by path without regard to case (the registry's order), so that the functions
// of two phones of one model come interleaved (the first function of each, then the second
// of each). Its devices come in the order of their first interface.
void SortAsTheClassKey(Snapshot& snapshot) {
    auto upper = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    std::stable_sort(snapshot.Interfaces.begin(), snapshot.Interfaces.end(),
                     [&](const SnapshotInterface& a, const SnapshotInterface& b) {
                         return upper(a.Path) < upper(b.Path);
                     });
    constexpr std::size_t Unplaced = static_cast<std::size_t>(-1);
    std::vector<std::size_t> place(snapshot.Nodes.size(), Unplaced);
    std::vector<SnapshotNode> nodes;
    for (SnapshotInterface& entry : snapshot.Interfaces) {
        if (place[entry.Node] == Unplaced) {
            place[entry.Node] = nodes.size();
            nodes.push_back(snapshot.Nodes[entry.Node]);
        }
        entry.Node = place[entry.Node];
    }
    snapshot.Nodes = std::move(nodes);
}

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
    if (byInterface && !allClasses) SortAsTheClassKey(snapshot);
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

}  // namespace sim::detail

using namespace sim::detail;

namespace sim {

namespace {

// Announces the phone's plug from where its nodes are made: every interface now, or one by one.
struct Plug {
    PhoneId Id;
    PhoneStart Start;
    Announced Arrived;  // all at once: every interface
};

std::vector<std::size_t> StartOrder(const PhoneStart& start, std::size_t count) {
    if (start.How == PhoneStart::Kind::AllAtOnce || start.Order.empty()) {
        std::vector<std::size_t> order(count);
        for (std::size_t i = 0; i < count; ++i) order[i] = i;
        return order;
    }
    return start.Order;
}

// The interface's function started: it joins the tree. Machine lock held.
void StartInterface(MachineState& machine, const std::shared_ptr<InterfaceState>& state) {
    state->Started = true;
    state->Active = true;
    // A path that comes back replaces its earlier, removed interface.
    PutInterface(machine, state);
}

// Makes the phone's nodes and its record, and all at once also every interface; the
// broadcasts are left to the caller.
// The layout's start, or the machine's setting.
PhoneStart ChosenStart(const PhoneSpec& layout) {
    if (layout.Start) return *layout.Start;
    std::lock_guard lock(Machine().Lock);
    return Machine().Start;
}

Plug AddPhone(const PhoneSpec& layout, const PhoneStart& start) {
    std::set<unsigned> numbers;
    for (const InterfaceSpec& entry : layout.Interfaces) {
        if (entry.InterfaceNumber > 0xFF || !numbers.insert(entry.InterfaceNumber).second) {
            throw std::invalid_argument("interface numbers must be unique and below 256");
        }
    }
    {
        std::set<std::size_t> order;
        for (std::size_t index : start.Order) {
            if (index >= layout.Interfaces.size() || !order.insert(index).second) {
                throw std::invalid_argument("a start order names interfaces of the layout, each at most once");
            }
        }
    }
    const std::string device = Format("VID_%04X&PID_%04X", layout.Vendor, layout.Product);
    // The parent is found through this key before the module sees any node.
    RegistryWriteString(
        "SYSTEM\\CurrentControlSet\\Enum\\USB\\" + device + "\\" + layout.ParentInstance,
        "ParentIdPrefix", layout.ParentIdPrefix);
    MachineState& machine = Machine();
    std::lock_guard lock(machine.Lock);
    // Checked first, so that a refused plug leaves nothing behind.
    CheckAbsent(machine, "USB\\" + device + "\\" + layout.ParentInstance);
    for (const InterfaceSpec& entry : layout.Interfaces) {
        CheckAbsent(machine, "USB\\" + device + Format("&MI_%02X\\", entry.InterfaceNumber) +
                                 layout.ParentIdPrefix + Format("&%04X", entry.InterfaceNumber));
    }
    Plug plug{machine.NextPhone++, start, {}};
    const bool allAtOnce = plug.Start.How == PhoneStart::Kind::AllAtOnce;
    Phone phone;
    phone.Layout = layout;
    phone.Parent = AddNode(machine, {"USB\\" + device + "\\" + layout.ParentInstance,
                                     {"USB\\" + device + "&REV_0100", "USB\\" + device},
                                     SetupClassUsb,
                                     layout.Location,
                                     plug.Id,
                                     true});
    for (std::size_t i = 0; i < layout.Interfaces.size(); ++i) {
        const InterfaceSpec& entry = layout.Interfaces[i];
        const std::string function = device + Format("&MI_%02X", entry.InterfaceNumber);
        const std::string instance = layout.ParentIdPrefix + Format("&%04X", entry.InterfaceNumber);
        auto state = std::make_shared<InterfaceState>();
        state->Phone = plug.Id;
        state->Index = i;
        state->Node = AddNode(machine, {"USB\\" + function + "\\" + instance,
                                        {"USB\\" + device + "&REV_0100" +
                                             Format("&MI_%02X", entry.InterfaceNumber),
                                         "USB\\" + function},
                                        entry.FunctionClass,
                                        std::nullopt,
                                        plug.Id,
                                        true});
        state->Path = "\\\\?\\" + Lower("usb#" + function + "#" + instance + "#") +
                      GuidText(entry.InterfaceClass);
        state->Layout = entry;
        if (allAtOnce) StartInterface(machine, state);
        phone.Interfaces.push_back(std::move(state));
    }
    if (allAtOnce) {
        plug.Arrived = InterfacesOf(phone);
    } else {
        phone.Starting = true;
        ++machine.Starting;
    }
    machine.Phones.emplace(plug.Id, std::move(phone));
    machine.Changed.notify_all();
    return plug;
}

// Waits the gap before a start on the machine's scheduler; false when the phone left
// meanwhile.
bool WaitGap(PhoneId id, DWORD gapMs) {
    MachineState& machine = Machine();
    auto over = std::make_shared<bool>(false);  // guarded by the machine lock
    Schedule(gapMs, [over] {
        std::lock_guard lock(Machine().Lock);
        *over = true;
        Machine().Changed.notify_all();
    });
    std::unique_lock lock(machine.Lock);
    auto connected = [&] {
        auto found = machine.Phones.find(id);
        return found != machine.Phones.end() && found->second.Connected;
    };
    machine.Changed.wait(lock, [&] { return *over || !connected(); });
    return connected();
}

// The plug's end: preparations that waited for every start are signalled (all have started,
// or the phone left and none is), before the plug counts as ended.
void EndStarts(PhoneId id) {
    MachineState& machine = Machine();
    for (;;) {
        std::vector<winapi::detail::EventReference> prepared;
        {
            std::lock_guard lock(machine.Lock);
            auto found = machine.Phones.find(id);
            const bool waiting = found != machine.Phones.end() && found->second.Connected &&
                                 !found->second.AwaitingStart.empty();
            if (!waiting) {
                if (found != machine.Phones.end()) {
                    found->second.Starting = false;
                    found->second.AwaitingStart.clear();
                }
                --machine.Starting;
                machine.Changed.notify_all();
                return;
            }
            prepared = std::exchange(found->second.AwaitingStart, {});
        }
        for (auto& event : prepared) event.Set();
    }
}

// Starts the interfaces one by one on this thread, each with its own broadcasts, until all
// started or the phone left.
void StartOneByOne(const Plug& plug) {
    MachineState& machine = Machine();
    std::vector<std::size_t> order;
    {
        std::lock_guard lock(machine.Lock);
        // The machine may have been reset before this thread ran.
        if (auto found = machine.Phones.find(plug.Id); found != machine.Phones.end()) {
            found->second.Starter = std::this_thread::get_id();
            order = StartOrder(plug.Start, found->second.Interfaces.size());
        }
    }
    BroadcastNodesChanged();
    for (std::size_t index : order) {
        if (!WaitGap(plug.Id, plug.Start.GapMs)) break;
        const DWORD failed = EnterCall(Call::InterfaceStart);
        std::optional<std::pair<GUID, std::string>> arrived;
        {
            std::lock_guard lock(machine.Lock);
            auto found = machine.Phones.find(plug.Id);
            if (found == machine.Phones.end() || !found->second.Connected) break;
            const std::shared_ptr<InterfaceState>& state = found->second.Interfaces[index];
            if (failed == ERROR_SUCCESS) {
                StartInterface(machine, state);
                arrived.emplace(state->Layout.InterfaceClass, state->Path);
            }
            found->second.Announcing = true;
            machine.Changed.notify_all();
        }
        BroadcastNodesChanged();
        if (arrived) BroadcastInterface(DBT_DEVICEARRIVAL, arrived->first, arrived->second);
        {
            std::lock_guard lock(machine.Lock);
            auto found = machine.Phones.find(plug.Id);
            if (found != machine.Phones.end()) found->second.Announcing = false;
            machine.Changed.notify_all();
        }
    }
    EndStarts(plug.Id);
}

// Ends what a plug from another thread still announces, so that removals follow arrivals as
// Windows sends them. Machine lock held through `lock`.
void AwaitAnnouncements(std::unique_lock<std::mutex>& lock, PhoneId id) {
    MachineState& machine = Machine();
    machine.Changed.wait(lock, [&] {
        auto found = machine.Phones.find(id);
        return found == machine.Phones.end() || !found->second.Announcing ||
               found->second.Starter == std::this_thread::get_id();
    });
}

}  // namespace

void SetPhoneStart(const PhoneStart& start) {
    std::lock_guard lock(Machine().Lock);
    Machine().Start = start;
}

PhoneId PlugPhone(const PhoneSpec& layout) {
    const Plug plug = AddPhone(layout, ChosenStart(layout));
    if (plug.Start.How == PhoneStart::Kind::OneByOne) {
        StartOneByOne(plug);
        return plug.Id;
    }
    BroadcastNodesChanged();
    for (const auto& [interfaceClass, path] : plug.Arrived.Entries) {
        BroadcastNodesChanged();
        BroadcastInterface(DBT_DEVICEARRIVAL, interfaceClass, path);
    }
    return plug.Id;
}

PhoneId BeginPlugPhone(const PhoneSpec& layout) {
    const PhoneStart start = ChosenStart(layout);
    if (start.How == PhoneStart::Kind::AllAtOnce) {
        throw std::invalid_argument("a plug that starts all at once has no steps to act between");
    }
    const Plug plug = AddPhone(layout, start);
    std::thread([plug] { StartOneByOne(plug); }).detach();
    return plug.Id;
}

bool WaitStarted(PhoneId id, DWORD timeoutMs) {
    MachineState& machine = Machine();
    std::unique_lock lock(machine.Lock);
    return machine.Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        auto found = machine.Phones.find(id);
        return found == machine.Phones.end() || !found->second.Starting;
    });
}

std::size_t StartedInterfaces(PhoneId id) {
    std::lock_guard lock(Machine().Lock);
    const Phone& phone = PhoneOf(Machine(), id);
    return std::count_if(phone.Interfaces.begin(), phone.Interfaces.end(),
                         [](const auto& state) { return state->Started; });
}

void UnplugPhone(PhoneId id) {
    MachineState& machine = Machine();
    std::vector<std::shared_ptr<winapi::detail::IoRequest>> pending;
    std::vector<RemovalRegistration> removal;
    Announced removed;
    {
        std::unique_lock lock(machine.Lock);
        auto found = machine.Phones.find(id);
        // A phone unplugged before is forgotten: a second unplug does nothing.
        if (found == machine.Phones.end() && id != 0 && id < machine.NextPhone) return;
        if (!PhoneOf(machine, id).Connected) return;
        PhoneOf(machine, id).Connected = false;
        // No start begins now; one under way is announced first.
        machine.Changed.notify_all();
        AwaitAnnouncements(lock, id);
        found = machine.Phones.find(id);
        if (found == machine.Phones.end()) return;  // the machine was reset meanwhile
        Phone& phone = found->second;
        for (const auto& state : phone.Interfaces) {
            state->Connected = false;
            for (auto& request : TakePending(*state)) pending.push_back(std::move(request));
        }
        removal = std::move(phone.Removal);
        phone.Removal.clear();
        phone.AwaitingStart.clear();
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
