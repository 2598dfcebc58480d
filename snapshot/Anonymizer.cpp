#include "snapshot/Anonymizer.h"

#include <cstdio>
#include <map>
#include <string>

#include "devices/PhoneInstance.h"

namespace snapshot {
namespace {

constexpr std::size_t LongestKeptPart = 4;
constexpr std::size_t PlaceholderDigits = 8;

class Placeholders {
public:
    // The "&"-separated parts of `text`, the long ones replaced.
    std::string Replace(const std::string& text) {
        std::string result;
        std::size_t start = 0;
        while (true) {
            const std::size_t end = text.find('&', start);
            const std::string part = text.substr(start, end - start);
            result += part.size() > LongestKeptPart ? PlaceholderOf(part) : part;
            if (end == std::string::npos) return result;
            result += '&';
            start = end + 1;
        }
    }
    // The text after the last "\" replaced; the rest kept.
    std::string ReplaceLastPart(const std::string& id) {
        const std::size_t slash = id.rfind('\\');
        if (slash == std::string::npos) return Replace(id);
        return id.substr(0, slash + 1) + Replace(id.substr(slash + 1));
    }
    // \\?\usb#vid_1234&pid_00ab&mi_03#<instance>#{class}: the instance part replaced.
    std::string ReplaceInPath(const std::string& path) {
        const std::size_t last = path.rfind('#');
        if (last == std::string::npos || last == 0) return path;
        const std::size_t before = path.rfind('#', last - 1);
        if (before == std::string::npos) return path;
        return path.substr(0, before + 1) + Replace(path.substr(before + 1, last - before - 1)) +
               path.substr(last);
    }

private:
    std::string PlaceholderOf(const std::string& part) {
        auto [entry, added] = Parts.try_emplace(UpperCased(part));
        if (added) {
            // Never longer than the part, so an anonymized snapshot stays within the
            // loader's limits; never shorter than five digits, so never a kept part.
            const int width =
                static_cast<int>(part.size() < PlaceholderDigits ? part.size() : PlaceholderDigits);
            char text[32];
            std::snprintf(text, sizeof text, "%0*zu", width, Parts.size());
            entry->second = text;
        }
        return entry->second;
    }
    std::map<std::string, std::string> Parts;
};

std::vector<BYTE> Utf16Bytes(const std::string& ascii) {
    std::vector<BYTE> bytes;
    for (char c : ascii) {
        bytes.push_back(static_cast<BYTE>(c));
        bytes.push_back(0);
    }
    return bytes;
}

}  // namespace

void Anonymize(Snapshot& snapshot) {
    Placeholders ids;
    std::map<std::vector<BYTE>, std::vector<BYTE>> names;
    for (PhoneInterface& entry : snapshot.Interfaces) {
        entry.InstanceId = ids.ReplaceLastPart(entry.InstanceId);
        entry.Path = ids.ReplaceInPath(entry.Path);
        entry.Parent = ids.ReplaceLastPart(entry.Parent);
        if (entry.DeviceInfo && entry.DeviceInfo->What == RequestAnswer::Outcome::Completed &&
            !entry.DeviceInfo->Bytes.empty()) {
            auto [name, added] = names.try_emplace(entry.DeviceInfo->Bytes);
            if (added) name->second = Utf16Bytes("Phone " + std::to_string(names.size()));
            entry.DeviceInfo->Bytes = name->second;
        }
    }
    for (PhoneParent& parent : snapshot.Parents) {
        parent.RegistryKey = ids.ReplaceLastPart(parent.RegistryKey);
        parent.ParentIdPrefix = ids.Replace(parent.ParentIdPrefix);
    }
    for (DeviceNode& node : snapshot.Nodes) node.InstanceId = ids.ReplaceLastPart(node.InstanceId);
    snapshot.Anonymized = true;
}

}  // namespace snapshot
