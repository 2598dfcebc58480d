#include "sim/State.h"

#include <algorithm>
#include <stdexcept>

namespace sim::detail {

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

InterfaceState& InterfaceOf(MachineState& machine, PhoneId phone, std::size_t index) {
    Phone& owner = PhoneOf(machine, phone);
    if (index >= owner.Interfaces.size()) throw std::out_of_range("no such interface");
    return *owner.Interfaces[index];
}

std::vector<std::shared_ptr<winapi::detail::IoRequest>> TakePending(InterfaceState& state) {
    std::vector<std::shared_ptr<winapi::detail::IoRequest>> taken(state.Pending.begin(),
                                                                  state.Pending.end());
    state.Pending.clear();
    return taken;
}

bool TakeRequest(const std::shared_ptr<winapi::detail::IoRequest>& request) {
    std::lock_guard lock(Machine().Lock);
    auto& pending = request->File->Interface->Pending;
    auto found = std::find(pending.begin(), pending.end(), request);
    if (found == pending.end()) return false;
    pending.erase(found);
    return true;
}

}  // namespace sim::detail
