#include "snapshot/SnapshotFile.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "platform/PhoneDriver.h"
#include "snapshot/JsonShape.h"

namespace snapshot {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* FormatName = "usbmm snapshot";

// ---- writing ----

std::string GuidText(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

std::string HexText(const std::vector<BYTE>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (BYTE b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0xF]);
    }
    return text;
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The UTF-16LE bytes of a name as readable text, for people only: an unpaired surrogate
// becomes U+FFFD.
std::string ReadableName(const std::vector<BYTE>& bytes) {
    std::string text;
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) { return char16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8)); };
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t u = unit(i);
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 &&
            unit(i + 1) < 0xE000) {
            AppendUtf8(text, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u < 0xE000) {
            AppendUtf8(text, 0xFFFD);
        } else {
            AppendUtf8(text, u);
        }
    }
    return text;
}

const char* OutcomeName(RequestAnswer::Outcome outcome) {
    switch (outcome) {
        case RequestAnswer::Outcome::Completed:
            return "Completed";
        case RequestAnswer::Outcome::Failed:
            return "Failed";
        case RequestAnswer::Outcome::Pending:
            return "Pending";
    }
    return "";
}

const char* AccessName(PhoneInterface::Access access) {
    switch (access) {
        case PhoneInterface::Access::Opened:
            return "Opened";
        case PhoneInterface::Access::InUse:
            return "InUse";
        case PhoneInterface::Access::Failed:
            return "Failed";
    }
    return "";
}

Json AnswerJson(const RequestAnswer& answer, bool named) {
    Json j;
    j["Outcome"] = OutcomeName(answer.What);
    if (answer.What == RequestAnswer::Outcome::Failed) j["Error"] = answer.Error;
    if (answer.What == RequestAnswer::Outcome::Completed) {
        j["Bytes"] = HexText(answer.Bytes);
        if (named) j["Text"] = ReadableName(answer.Bytes);
    }
    return j;
}

Json OptionalText(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

Json OptionalNumber(const std::optional<DWORD>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// ---- reading: every check names its place ----

[[noreturn]] void Fail(const std::string& place, const std::string& why) {
    throw SnapshotError(place + ": " + why);
}

const Json& Field(const Json& object, const char* name, const std::string& place) {
    auto found = object.find(name);
    if (found == object.end()) Fail(place + "." + name, "missing");
    return *found;
}

const Json& Object(const Json& j, const std::string& place) {
    if (!j.is_object()) Fail(place, "not an object");
    return j;
}

// An object that holds only the fields of its kind: a field the loader does not know is
// refused rather than carried along unread.
const Json& Object(const Json& j, const std::string& place,
                   std::initializer_list<std::string_view> fields) {
    Object(j, place);
    for (const auto& [name, value] : j.items()) {
        bool known = false;
        for (std::string_view field : fields) known = known || name == field;
        if (!known) Fail(place + "." + name, "not a field of this format");
    }
    return j;
}

const Json& List(const Json& j, const std::string& place, std::size_t limit) {
    if (!j.is_array()) Fail(place, "not a list");
    if (j.size() > limit) Fail(place, "more than " + std::to_string(limit) + " entries");
    return j;
}

std::string Text(const Json& j, const std::string& place) {
    if (!j.is_string()) Fail(place, "not a text");
    const std::string& text = j.get_ref<const std::string&>();
    if (text.size() > MaxText) Fail(place, "longer than " + std::to_string(MaxText) + " bytes");
    if (text.find('\0') != std::string::npos) Fail(place, "holds a zero character");
    return text;
}

std::optional<std::string> OptionalTextOf(const Json& j, const std::string& place) {
    if (j.is_null()) return std::nullopt;
    return Text(j, place);
}

DWORD Number(const Json& j, const std::string& place) {
    if (!j.is_number_unsigned() || j.get<unsigned long long>() > 0xFFFFFFFFull) {
        Fail(place, "not a number from 0 to 4294967295");
    }
    return static_cast<DWORD>(j.get<unsigned long long>());
}

std::optional<DWORD> OptionalNumberOf(const Json& j, const std::string& place) {
    if (j.is_null()) return std::nullopt;
    return Number(j, place);
}

bool Flag(const Json& j, const std::string& place) {
    if (!j.is_boolean()) Fail(place, "not true or false");
    return j.get<bool>();
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

GUID GuidOf(const Json& j, const std::string& place) {
    const std::string text = Text(j, place);
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    static const char pattern[] = "{00000000-0000-0000-0000-000000000000}";
    bool ok = text.size() == sizeof pattern - 1;
    for (std::size_t i = 0; ok && i < text.size(); ++i) {
        ok = pattern[i] == '0' ? HexDigit(text[i]) >= 0 : text[i] == pattern[i];
    }
    if (!ok) Fail(place, "not a class {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}");
    auto number = [&](std::size_t from, std::size_t digits) {
        unsigned long value = 0;
        for (std::size_t i = 0; i < digits; ++i) value = value * 16 + HexDigit(text[from + i]);
        return value;
    };
    GUID g{};
    g.Data1 = number(1, 8);
    g.Data2 = static_cast<WORD>(number(10, 4));
    g.Data3 = static_cast<WORD>(number(15, 4));
    g.Data4[0] = static_cast<BYTE>(number(20, 2));
    g.Data4[1] = static_cast<BYTE>(number(22, 2));
    for (std::size_t i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<BYTE>(number(25 + 2 * i, 2));
    return g;
}

std::vector<BYTE> BytesOf(const Json& j, const std::string& place) {
    if (!j.is_string()) Fail(place, "not a text of hexadecimal digits");
    const std::string& text = j.get_ref<const std::string&>();
    if (text.size() > 2 * PHONE_DEVICE_INFO_SIZE) Fail(place, "longer than the driver's block");
    if (text.size() % 2 != 0) Fail(place, "an odd number of hexadecimal digits");
    std::vector<BYTE> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigit(text[i]);
        const int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) Fail(place, "not a text of hexadecimal digits");
        bytes.push_back(static_cast<BYTE>(high * 16 + low));
    }
    return bytes;
}

// What the module reads of a name block: whole UTF-16 characters, none of them zero, at
// most the block's room.
void CheckName(const std::vector<BYTE>& bytes, std::size_t room, const std::string& place) {
    if (bytes.size() > room) Fail(place, "more than " + std::to_string(room) + " bytes");
    if (bytes.size() % 2 != 0) Fail(place, "not whole UTF-16 characters");
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        if (bytes[i] == 0 && bytes[i + 1] == 0) Fail(place, "holds a zero character");
    }
}

enum class Block { ServiceName, InterfaceFlag, DeviceInfo };

RequestAnswer AnswerOf(const Json& j, const std::string& place, Block block) {
    Object(j, place, {"Outcome", "Error", "Bytes", "Text"});
    RequestAnswer answer;
    const std::string outcome = Text(Field(j, "Outcome", place), place + ".Outcome");
    if (outcome == "Completed") {
        answer.What = RequestAnswer::Outcome::Completed;
        const std::string at = place + ".Bytes";
        answer.Bytes = BytesOf(Field(j, "Bytes", place), at);
        switch (block) {
            case Block::ServiceName:
                CheckName(answer.Bytes, PHONE_SERVICE_NAME_SIZE - PHONE_SERVICE_NAME_OFFSET, at);
                break;
            case Block::DeviceInfo:
                CheckName(answer.Bytes, PHONE_DEVICE_INFO_SIZE - PHONE_DEVICE_NAME_OFFSET, at);
                break;
            case Block::InterfaceFlag:
                if (answer.Bytes.size() != sizeof(DWORD)) Fail(at, "not 4 bytes");
                break;
        }
    } else if (outcome == "Failed") {
        answer.What = RequestAnswer::Outcome::Failed;
        answer.Error = Number(Field(j, "Error", place), place + ".Error");
        if (answer.Error == 0) Fail(place + ".Error", "0 is not a failure");
    } else if (outcome == "Pending") {
        answer.What = RequestAnswer::Outcome::Pending;
    } else {
        Fail(place + ".Outcome", "not Completed, Failed or Pending");
    }
    return answer;
}

PhoneInterface InterfaceOf(const Json& j, const std::string& place) {
    Object(j, place, {"Class", "Path", "InstanceId", "Parent", "Open", "OpenError", "ServiceName",
                      "InterfaceFlag", "DeviceInfo"});
    PhoneInterface entry;
    entry.InterfaceClass = GuidOf(Field(j, "Class", place), place + ".Class");
    entry.Path = Text(Field(j, "Path", place), place + ".Path");
    entry.InstanceId = Text(Field(j, "InstanceId", place), place + ".InstanceId");
    entry.Parent = Text(Field(j, "Parent", place), place + ".Parent");
    if (entry.InterfaceClass != GUID_PHONE_INTERFACE) return entry;
    const std::string access = Text(Field(j, "Open", place), place + ".Open");
    if (access == "InUse") {
        entry.Open = PhoneInterface::Access::InUse;
        entry.OpenError = ERROR_SHARING_VIOLATION;
    } else if (access == "Failed") {
        entry.Open = PhoneInterface::Access::Failed;
        entry.OpenError = Number(Field(j, "OpenError", place), place + ".OpenError");
        if (entry.OpenError == 0) Fail(place + ".OpenError", "0 is not a failure");
    } else if (access == "Opened") {
        entry.ServiceName = AnswerOf(Field(j, "ServiceName", place), place + ".ServiceName",
                                     Block::ServiceName);
        entry.InterfaceFlag = AnswerOf(Field(j, "InterfaceFlag", place),
                                       place + ".InterfaceFlag", Block::InterfaceFlag);
        entry.DeviceInfo = AnswerOf(Field(j, "DeviceInfo", place), place + ".DeviceInfo",
                                    Block::DeviceInfo);
    } else {
        Fail(place + ".Open", "not Opened, InUse or Failed");
    }
    return entry;
}

PhoneParent ParentOf(const Json& j, const std::string& place) {
    Object(j, place, {"RegistryKey", "ParentIdPrefix"});
    return {Text(Field(j, "RegistryKey", place), place + ".RegistryKey"),
            Text(Field(j, "ParentIdPrefix", place), place + ".ParentIdPrefix")};
}

DeviceNode NodeOf(const Json& j, const std::string& place) {
    Object(j, place, {"InstanceId", "SetupClass", "HardwareIds", "Location"});
    DeviceNode node;
    node.InstanceId = Text(Field(j, "InstanceId", place), place + ".InstanceId");
    const Json& setupClass = Field(j, "SetupClass", place);
    if (!setupClass.is_null()) node.SetupClass = GuidOf(setupClass, place + ".SetupClass");
    const std::string at = place + ".HardwareIds";
    const Json& ids = List(Field(j, "HardwareIds", place), at, MaxHardwareIds);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        node.HardwareIds.push_back(Text(ids[i], at + "[" + std::to_string(i) + "]"));
        if (node.HardwareIds.back().empty()) Fail(at + "[" + std::to_string(i) + "]", "empty");
    }
    node.Location = OptionalTextOf(Field(j, "Location", place), place + ".Location");
    return node;
}

Configuration ConfigurationOf(const Json& j, const std::string& place) {
    Object(j, place, {"Name", "VendorID", "ProdIDMin", "ProdIDMax", "ProdIDString"});
    Configuration entry;
    entry.Name = Text(Field(j, "Name", place), place + ".Name");
    if (entry.Name.empty() || entry.Name.find('\\') != std::string::npos) {
        Fail(place + ".Name", "not a registry key name");
    }
    if (entry.Name.size() > MaxKeyName) {
        Fail(place + ".Name", "longer than " + std::to_string(MaxKeyName) + " characters");
    }
    entry.VendorID = OptionalNumberOf(Field(j, "VendorID", place), place + ".VendorID");
    entry.ProdIDMin = OptionalNumberOf(Field(j, "ProdIDMin", place), place + ".ProdIDMin");
    entry.ProdIDMax = OptionalNumberOf(Field(j, "ProdIDMax", place), place + ".ProdIDMax");
    entry.ProdIDString =
        OptionalTextOf(Field(j, "ProdIDString", place), place + ".ProdIDString");
    return entry;
}

template <class T, class Read>
std::vector<T> ListOf(const Json& root, const char* name, Read read) {
    std::vector<T> entries;
    const Json& list = List(Field(root, name, "snapshot"), name, MaxEntries);
    for (std::size_t i = 0; i < list.size(); ++i) {
        entries.push_back(read(list[i], std::string(name) + "[" + std::to_string(i) + "]"));
    }
    return entries;
}

}  // namespace

std::string ToJson(const Snapshot& snapshot) {
    Json root;
    root["Format"] = FormatName;
    root["Version"] = FormatVersion;
    root["Anonymized"] = snapshot.Anonymized;
    root["Interfaces"] = Json::array();
    for (const PhoneInterface& entry : snapshot.Interfaces) {
        Json j;
        j["Class"] = GuidText(entry.InterfaceClass);
        j["Path"] = entry.Path;
        j["InstanceId"] = entry.InstanceId;
        j["Parent"] = entry.Parent;
        if (entry.InterfaceClass == GUID_PHONE_INTERFACE) {
            j["Open"] = AccessName(entry.Open);
            if (entry.Open == PhoneInterface::Access::Failed) j["OpenError"] = entry.OpenError;
            if (entry.ServiceName) j["ServiceName"] = AnswerJson(*entry.ServiceName, true);
            if (entry.InterfaceFlag) j["InterfaceFlag"] = AnswerJson(*entry.InterfaceFlag, false);
            if (entry.DeviceInfo) j["DeviceInfo"] = AnswerJson(*entry.DeviceInfo, true);
        }
        root["Interfaces"].push_back(std::move(j));
    }
    root["Parents"] = Json::array();
    for (const PhoneParent& parent : snapshot.Parents) {
        root["Parents"].push_back(
            {{"RegistryKey", parent.RegistryKey}, {"ParentIdPrefix", parent.ParentIdPrefix}});
    }
    root["Nodes"] = Json::array();
    for (const DeviceNode& node : snapshot.Nodes) {
        Json j;
        j["InstanceId"] = node.InstanceId;
        j["SetupClass"] = node.SetupClass ? Json(GuidText(*node.SetupClass)) : Json(nullptr);
        j["HardwareIds"] = node.HardwareIds;
        j["Location"] = OptionalText(node.Location);
        root["Nodes"].push_back(std::move(j));
    }
    root["Configurations"] = Json::array();
    for (const Configuration& entry : snapshot.Configurations) {
        Json j;
        j["Name"] = entry.Name;
        j["VendorID"] = OptionalNumber(entry.VendorID);
        j["ProdIDMin"] = OptionalNumber(entry.ProdIDMin);
        j["ProdIDMax"] = OptionalNumber(entry.ProdIDMax);
        j["ProdIDString"] = OptionalText(entry.ProdIDString);
        root["Configurations"].push_back(std::move(j));
    }
    return root.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Snapshot FromJson(const std::string& text) {
    // Depth, size and repeated keys are bounded before a document is built.
    CheckJsonShape(text);
    Json root;
    try {
        root = Json::parse(text);
    } catch (const Json::exception& error) {
        throw SnapshotError(std::string("not JSON: ") + error.what());
    }
    Object(root, "snapshot",
           {"Format", "Version", "Anonymized", "Interfaces", "Parents", "Nodes", "Configurations"});
    if (Text(Field(root, "Format", "snapshot"), "Format") != FormatName) {
        Fail("Format", std::string("not \"") + FormatName + "\"");
    }
    const DWORD version = Number(Field(root, "Version", "snapshot"), "Version");
    if (version != FormatVersion) {
        Fail("Version", std::to_string(version) + " is not the known version " +
                            std::to_string(FormatVersion));
    }
    Snapshot snapshot;
    snapshot.Anonymized = Flag(Field(root, "Anonymized", "snapshot"), "Anonymized");
    snapshot.Interfaces = ListOf<PhoneInterface>(root, "Interfaces", InterfaceOf);
    snapshot.Parents = ListOf<PhoneParent>(root, "Parents", ParentOf);
    snapshot.Nodes = ListOf<DeviceNode>(root, "Nodes", NodeOf);
    snapshot.Configurations = ListOf<Configuration>(root, "Configurations", ConfigurationOf);
    for (std::size_t i = 0; i < snapshot.Interfaces.size(); ++i) {
        const std::string& parent = snapshot.Interfaces[i].Parent;
        bool known = parent.empty();
        for (const PhoneParent& entry : snapshot.Parents) known = known || entry.RegistryKey == parent;
        if (!known) Fail("Interfaces[" + std::to_string(i) + "].Parent", "not one of Parents");
    }
    return snapshot;
}

void SaveSnapshot(const Snapshot& snapshot, const std::string& file) {
    const std::string text = ToJson(snapshot);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw SnapshotError(file + ": cannot be written");
}

namespace {

// What a path that is not a regular file is, for the error.
std::string KindOf(std::filesystem::file_type type) {
    using std::filesystem::file_type;
    switch (type) {
        case file_type::directory:
            return "a directory";
        case file_type::fifo:
            return "a pipe";
        case file_type::character:
            return "a character device";
        case file_type::block:
            return "a block device";
        case file_type::socket:
            return "a socket";
        default:
            return "not a regular file";
    }
}

}  // namespace

Snapshot LoadSnapshot(const std::string& file) {
    // Only a regular file is opened: a pipe would block the reader, a device never end.
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(file, error);
    if (error || status.type() == std::filesystem::file_type::not_found) {
        throw SnapshotError(file + ": cannot be read");
    }
    if (status.type() != std::filesystem::file_type::regular) {
        throw SnapshotError(file + ": " + KindOf(status.type()) + ", not a snapshot file");
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) throw SnapshotError(file + ": cannot be read");
    // Larger than any snapshot within the limits. At most one byte beyond the limit is read,
    // whatever the file claims to hold.
    std::string text;
    char chunk[1 << 16];
    while (in && text.size() <= MaxFileSize) {
        in.read(chunk, sizeof chunk);
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    if (text.size() > MaxFileSize) throw SnapshotError(file + ": larger than 64 MiB");
    if (in.bad()) throw SnapshotError(file + ": cannot be read");
    try {
        return FromJson(text);
    } catch (const SnapshotError& failure) {
        throw SnapshotError(file + ": " + failure.what());
    }
}

}  // namespace snapshot
