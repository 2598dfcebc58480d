#include "sim/State.h"

#include <algorithm>
#include <stdexcept>

namespace sim::detail {
namespace {

// The index key of an id or path: ASCII letters in lower case.
std::string Key(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The slot of the id, made (with those before it) if need be.
NodeSlot& SlotOf(DeviceIndex& index, NodeId node) {
    if (index.NodesById.empty()) index.FirstNode = node;
    if (node < index.FirstNode) {
        index.NodesById.insert(index.NodesById.begin(), index.FirstNode - node, NodeSlot{});
        index.FirstNode = node;
    }
    if (node - index.FirstNode >= index.NodesById.size()) {
        index.NodesById.resize(node - index.FirstNode + 1);
    }
    return index.NodesById[node - index.FirstNode];
}

const NodeSlot* FindSlot(const DeviceIndex& index, NodeId node) {
    if (node < index.FirstNode || node - index.FirstNode >= index.NodesById.size()) {
        return nullptr;
    }
    return &index.NodesById[node - index.FirstNode];
}

}  // namespace

// Never destroyed: the module's threads and the worker may still use it during exit.
MachineState& Machine() {
    static auto* machine = new MachineState;
    return *machine;
}

Phone& PhoneOf(MachineState& machine, PhoneId phone) {
    auto found = machine.Phones.find(phone);
    if (found == machine.Phones.end()) throw std::out_of_range("no such phone");
    return found->second;
}

std::shared_ptr<InterfaceState> FindInterface(MachineState& machine, PhoneId phone,
                                              std::size_t index) {
    if (auto found = machine.Phones.find(phone); found != machine.Phones.end()) {
        if (index >= found->second.Interfaces.size()) return nullptr;
        return found->second.Interfaces[index];
    }
    for (const auto& state : machine.Interfaces) {
        if (state->Phone == phone && state->Index == index) return state;
    }
    return nullptr;
}

InterfaceState& InterfaceOf(MachineState& machine, PhoneId phone, std::size_t index) {
    const std::shared_ptr<InterfaceState> state = FindInterface(machine, phone, index);
    if (!state) throw std::out_of_range("no such interface");
    // Interfaces holds it while the lock is held.
    return *state;
}

void ForgetPhone(MachineState& machine, PhoneId phone) {
    auto found = machine.Phones.find(phone);
    if (found == machine.Phones.end()) return;
    for (const auto& state : found->second.Interfaces) state->ToHost.clear();
    machine.Phones.erase(found);
}

std::vector<std::shared_ptr<winapi::detail::IoRequest>> TakePending(InterfaceState& state) {
    std::vector<std::shared_ptr<winapi::detail::IoRequest>> taken(state.Pending.begin(),
                                                                  state.Pending.end());
    state.Pending.clear();
    state.AnsweredOnCancel.clear();
    return taken;
}

Answer TakeAnswer(Answer& slot) {
    const Answer used = slot;
    if (slot.Remaining > 0 && --slot.Remaining == 0) slot = Answer::AtOnce();
    return used;
}

Answer TakeAnswer(std::map<DWORD, Answer>& answers, DWORD code) {
    auto found = answers.find(code);
    if (found == answers.end()) return Answer::AtOnce();
    const Answer used = found->second;
    if (found->second.Remaining > 0 && --found->second.Remaining == 0) answers.erase(found);
    return used;
}

bool TakeRequest(const std::shared_ptr<winapi::detail::IoRequest>& request) {
    std::lock_guard lock(Machine().Lock);
    auto& pending = request->File->Interface->Pending;
    auto found = std::find(pending.begin(), pending.end(), request);
    if (found == pending.end()) return false;
    pending.erase(found);
    return true;
}

void TreeChanged(MachineState& machine) {
    machine.Snapshots.clear();
}

NodeId PutNode(MachineState& machine, Node node) {
    TreeChanged(machine);
    auto [entry, added] = machine.Index.NodesByInstance.try_emplace(Key(node.InstanceId), 0);
    if (!added) {
        Node& replaced = *FindNode(machine, entry->second);
        node.Replacements = replaced.Replacements + 1;
        replaced = std::move(node);
        return entry->second;
    }
    entry->second = machine.NextNode++;
    Node& made = machine.Nodes.emplace(entry->second, std::move(node)).first->second;
    SlotOf(machine.Index, entry->second).Entry = &made;
    return entry->second;
}

Node* FindNode(MachineState& machine, NodeId node) {
    const NodeSlot* slot = FindSlot(machine.Index, node);
    return slot ? slot->Entry : nullptr;
}

Node* FindNode(MachineState& machine, const std::string& instance) {
    auto found = machine.Index.NodesByInstance.find(Key(instance));
    return found == machine.Index.NodesByInstance.end() ? nullptr
                                                        : FindNode(machine, found->second);
}

void PutInterface(MachineState& machine, std::shared_ptr<InterfaceState> state) {
    TreeChanged(machine);
    DeviceIndex& index = machine.Index;
    std::shared_ptr<InterfaceState>& byPath = index.InterfacesByPath[Key(state->Path)];
    if (byPath) {
        const InterfaceState* old = byPath.get();
        std::erase_if(machine.Interfaces, [old](const auto& entry) { return entry.get() == old; });
        auto& siblings = SlotOf(index, old->Node).Interfaces;
        std::erase_if(siblings, [old](const auto& entry) { return entry.State.get() == old; });
    }
    byPath = state;
    SlotOf(index, state->Node).Interfaces.push_back({state->Layout.InterfaceClass, state});
    machine.Interfaces.push_back(std::move(state));
}

std::shared_ptr<InterfaceState> FindInterface(MachineState& machine, const std::string& path) {
    auto found = machine.Index.InterfacesByPath.find(Key(path));
    return found == machine.Index.InterfacesByPath.end() ? nullptr : found->second;
}

void ClearDeviceTree(MachineState& machine) {
    TreeChanged(machine);
    machine.Nodes.clear();
    machine.Interfaces.clear();
    machine.Index = DeviceIndex{};
}

}  // namespace sim::detail
