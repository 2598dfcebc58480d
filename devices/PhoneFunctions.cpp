#include "devices/PhoneFunctions.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string_view>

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

// Whether the upper-cased interface path lies on `node` (as NodeOfId spells it).
bool OnNode(const std::string& upperPath, const std::string& node) {
    return upperPath.size() > node.size() && upperPath.compare(0, node.size(), node) == 0 &&
           upperPath[node.size()] == '#';
}

// The text after the last "\" of an instance id (or of a PhoneInstanceOf text).
std::string_view InstancePartOf(std::string_view id) {
    return id.substr(id.rfind('\\') + 1);
}

// A function node as read: its node (as NodeOfId spells it) and its setup class (GUID_NULL
// while it has none, as before its driver is installed).
struct FUNCTION_NODE {
    std::string Node;
    GUID SetupClass;
};
using FunctionNodes = std::vector<FUNCTION_NODE>;

// The present function nodes of the phone instances in `wanted` (PhoneInstance.h): the USB
// nodes of a composite device ("&MI_"), each filed under its instance. False when the nodes
// cannot be listed.
bool ReadFunctionNodes(std::map<std::string, FunctionNodes>& wanted) {
    // The instance parts wanted, to pass over other phones' nodes before their Key is derived.
    std::set<std::string, std::less<>> parts;
    for (const auto& entry : wanted) parts.insert(std::string(InstancePartOf(entry.first)));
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
        std::string_view part = InstancePartOf(upper);
        part = part.substr(0, part.rfind('&'));
        if (parts.find(part) == parts.end()) continue;
        const auto phone = wanted.find(PhoneInstanceOf(upper.c_str()));
        if (phone != wanted.end()) phone->second.push_back({NodeOfId(upper), node.ClassGuid});
    }
    return true;
}

// The nodes of `read` that may still carry an interface of the phone driver. A node of the
// class that the phone's own started functions have (the phone driver's), or of none yet, may;
// one of another class is another driver's (a modem, a storage function) and never will.
std::set<std::string> ClaimantNodes(const PHONE_RECORD& phone, const FunctionNodes& read) {
    std::vector<GUID> own;
    for (const FUNCTION_NODE& node : read) {
        const bool started =
            std::any_of(phone.Interfaces.begin(), phone.Interfaces.end(),
                        [&](const auto& entry) { return OnNode(entry.first, node.Node); });
        if (started && node.SetupClass != GUID_NULL) own.push_back(node.SetupClass);
    }
    std::set<std::string> nodes;
    for (const FUNCTION_NODE& node : read) {
        const bool foreign = !own.empty() && node.SetupClass != GUID_NULL &&
                             std::find(own.begin(), own.end(), node.SetupClass) == own.end();
        if (!foreign) nodes.insert(node.Node);
    }
    return nodes;
}

}  // namespace

void FollowFunctions(const std::vector<std::unique_ptr<PHONE_RECORD>>& phones) {
    const DWORD now = GetTickCount();
    std::map<std::string, FunctionNodes> wanted;  // by instance: one reading for all
    for (const auto& phone : phones) {
        PHONE_FUNCTIONS& functions = phone->Functions;
        if (functions.Over) continue;
        // The wait ran out, or every function started since the reading.
        if (now - phone->LastJoin >= DriverRequestLimit ||
            (functions.Read && !FunctionMayClaim(*phone, nullptr))) {
            functions = PHONE_FUNCTIONS();
            functions.Over = true;
            continue;
        }
        functions.Holding = HoldsForFunctions(*phone);
        if (functions.Holding && !functions.Read) wanted[phone->Instance];
    }
    if (wanted.empty() || !ReadFunctionNodes(wanted)) return;
    for (const auto& phone : phones) {
        const auto read = wanted.find(phone->Instance);
        PHONE_FUNCTIONS& functions = phone->Functions;
        if (read == wanted.end() || functions.Over || functions.Read) continue;
        functions.Nodes = ClaimantNodes(*phone, read->second);
        functions.Read = true;
        functions.Over = !FunctionMayClaim(*phone, nullptr);  // every function started
        functions.Holding = !functions.Over && HoldsForFunctions(*phone);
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
                return OnNode(entry.first, node);
            });
        if (!started) return true;
    }
    return false;
}
