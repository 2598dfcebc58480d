#include "devices/PhoneFunctions.h"

#include <algorithm>

#include "devices/DriverRequest.h"
#include "devices/PhoneInstance.h"
#include "devices/PhoneRecord.h"
#include "module/Owners.h"

namespace {

constexpr DWORD InstanceIdSize = 255;  // at most 254 characters are read

// An upper-cased instance id spelled as an interface path spells its node.
std::string NodeOfId(const std::string& upperId) {
    std::string node = upperId;
    for (char& c : node) {
        if (c == '\\') c = '#';
    }
    return "\\\\?\\" + node;
}

// An upper-cased interface path without its "#{class}" end (and a reference text after it).
std::string NodeOfPath(const std::string& upperPath) {
    const std::size_t end = upperPath.rfind('#');
    return end == std::string::npos ? upperPath : upperPath.substr(0, end);
}

// The present function nodes of the phone instance `instance` (PhoneInstance.h): the USB
// nodes of a composite device ("&MI_") whose instance is that one. False when the nodes
// cannot be listed.
bool ReadFunctionNodes(const std::string& instance, std::set<std::string>& nodes) {
    const UniqueDevInfo set(
        SetupDiGetClassDevsA(nullptr, "USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT));
    if (!set) return false;
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA node{};
        node.cbSize = sizeof(node);
        if (!SetupDiEnumDeviceInfo(set.get(), index, &node)) break;
        char id[InstanceIdSize] = {};
        if (!SetupDiGetDeviceInstanceIdA(set.get(), &node, id, InstanceIdSize, nullptr)) {
            continue;
        }
        id[InstanceIdSize - 1] = '\0';
        const std::string upper = UpperCased(id);
        if (upper.find("&MI_") == std::string::npos) continue;
        if (PhoneInstanceOf(upper.c_str()) != instance) continue;
        nodes.insert(NodeOfId(upper));
    }
    return true;
}

}  // namespace

void FollowFunctions(const std::vector<std::unique_ptr<PHONE_RECORD>>& phones) {
    const DWORD now = GetTickCount();
    for (const auto& phone : phones) {
        PHONE_FUNCTIONS& functions = phone->Functions;
        if (functions.Over) continue;
        if (now - phone->LastJoin >= DriverRequestLimit) {
            functions = PHONE_FUNCTIONS();
            functions.Over = true;
            continue;
        }
        functions.Holding = HoldsForFunctions(*phone);
        if (functions.Holding && !functions.Read) {
            functions.Read = ReadFunctionNodes(phone->Instance, functions.Nodes);
            functions.Holding = HoldsForFunctions(*phone);
        }
    }
}

DWORD FunctionsDueIn(const PHONE_RECORD& phone, DWORD now) noexcept {
    const PHONE_FUNCTIONS& functions = phone.Functions;
    if (functions.Over || !functions.Holding) return INFINITE;
    const DWORD waited = now - phone.LastJoin;
    return waited >= DriverRequestLimit ? 0 : DriverRequestLimit - waited;
}

bool FunctionMayClaim(const PHONE_RECORD& phone, const std::string* upperPath) {
    const PHONE_FUNCTIONS& functions = phone.Functions;
    if (functions.Over) return false;
    if (!functions.Read) return true;
    const std::string before = upperPath != nullptr ? NodeOfPath(*upperPath) : std::string();
    for (const std::string& node : functions.Nodes) {
        if (upperPath != nullptr && !(node < before)) break;  // the set is in path order
        const bool started =
            std::any_of(phone.Interfaces.begin(), phone.Interfaces.end(), [&](const auto& entry) {
                return NodeOfPath(entry.first) == node;
            });
        if (!started) return true;
    }
    return false;
}
