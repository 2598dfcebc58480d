#include "devices/PhoneInstance.h"

#include <string_view>
#include <utility>

#include "devices/InstanceId.h"
#include "platform/win32.h"

namespace {

constexpr std::size_t ReadLimit = 254;
constexpr std::string_view PathStart = "\\\\?\\";

// The node's own instance part: the third "#" field of a device path, the text after the
// last "\" of an instance id.
std::string_view InstancePart(std::string_view upper) {
    if (upper.substr(0, PathStart.size()) == PathStart) {
        const std::size_t first = upper.find('#');
        if (first == std::string_view::npos) return {};
        const std::size_t second = upper.find('#', first + 1);
        if (second == std::string_view::npos) return {};
        const std::size_t third = upper.find('#', second + 1);
        return upper.substr(second + 1,
                            third == std::string_view::npos ? std::string_view::npos
                                                            : third - second - 1);
    }
    const std::size_t slash = upper.rfind('\\');
    return slash == std::string_view::npos ? upper : upper.substr(slash + 1);
}

}  // namespace

std::string PhoneInstanceOf(const char* id) {
    std::string upper;
    if (id != nullptr) {
        for (std::size_t i = 0; i < ReadLimit && id[i] != '\0'; ++i) upper.push_back(id[i]);
    }
    upper = UpperCased(std::move(upper));
    DEVICE_DESCRIPTION description;
    (void)ParseInstanceId(upper.c_str(), description, false);
    std::string_view part = InstancePart(upper);
    const std::size_t last = part.rfind('&');
    if (last != std::string_view::npos) part = part.substr(0, last);
    return description.Key + "\\" + std::string(part);
}

std::string KeyOfInstance(const std::string& instance) {
    const std::size_t slash = instance.rfind('\\');
    return slash == std::string::npos ? instance : instance.substr(0, slash);
}

std::string UpperCased(std::string text) {
    _strupr(text.data());
    return text;
}

std::string ParentNodeOf(const std::string& identifier) {
    constexpr std::string_view Start = "0\\";
    if (identifier.size() <= Start.size() || identifier.compare(0, Start.size(), Start) != 0) {
        return std::string();
    }
    return UpperCased("USB\\" + identifier.substr(Start.size()));
}
