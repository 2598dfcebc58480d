#include <cstdio>
#include <cstring>
#include <optional>

#include "DevicesTest.h"
#include "devices/InstanceId.h"

namespace {

#define VENDOR_KEY "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_00AB"

// The parent keys of vendor 1234, product 00AB, enumerated in this order.
class InstanceIdTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, VENDOR_KEY);
        AddParent("1&TWO", "6a");
        AddParent("2&ONE", "6");
        AddParent("3&NOVALUE", nullptr);
        AddParent("4&OTHER", "7&AAAA&0");
        AddParent("5&ABC&0&2", "6&1a2b3c4d&0");  // matches after upper-casing
    }
    void TearDown() override {
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, VENDOR_KEY);
        LoggedTest::TearDown();
    }
    static void AddParent(const std::string& name, const char* prefix) {
        UniqueRegKey key;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegCreateKeyExA(HKEY_LOCAL_MACHINE, (VENDOR_KEY "\\" + name).c_str(), 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.put(),
                                  nullptr));
        if (prefix == nullptr) return;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueExA(key.get(), "ParentIdPrefix", 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(prefix),
                                 static_cast<DWORD>(std::strlen(prefix) + 1)));
    }
};

std::string Repeat(char c, std::size_t count) { return std::string(count, c); }

// Pads `text` with `fill` to 300 characters.
std::string Long(const std::string& text, char fill = 'X') {
    return text + Repeat(fill, 300 - text.size());
}

struct IdCase {
    const char* Title;
    std::optional<std::string> Id;  // absent: a null id
    std::string Key;
    std::optional<std::string> Identifier;
};

const char* const WorkedId = "USB\\VID_1234&PID_00AB&MI_03\\6&1A2B3C4D&0&0003";
const char* const WorkedPath =
    "\\\\?\\usb#vid_1234&pid_00ab&mi_03#6&1a2b3c4d&0&0003#{4f919100-4adf-11d5-882d-00b0d02fe381}";
const char* const Parent = "0\\VID_1234&PID_00AB\\5&ABC&0&2";
const char* const ShortPrefixParent = "0\\VID_1234&PID_00AB\\1&TWO";
const std::nullopt_t None = std::nullopt;
const std::string Composite = "VID_1234&PID_00AB&";

const IdCase IdCases[] = {
    {"worked instance id", WorkedId, Composite, Parent},
    {"worked instance id, lower case", "usb\\vid_1234&pid_00ab&mi_03\\6&1a2b3c4d&0&0003", Composite,
     Parent},
    // Read as its node's instance id, the path gives the id's Key and parent.
    {"worked interface path", WorkedPath, Composite, Parent},
    // A plain USB node (no "&MI_" part) gives one Key in both spellings.
    {"plain node id", "USB\\VID_1234&PID_00B8\\PLAIN1", "VID_1234&PID_00B8\\", None},
    {"plain node path", "\\\\?\\usb#vid_1234&pid_00b8#plain1#{4f919100-4adf-11d5-882d-00b0d02fe381}",
     "VID_1234&PID_00B8\\", None},
    {"parent device id", "USB\\VID_1234&PID_00AB\\5&ABC&0&2", "VID_1234&PID_00AB\\", None},
    {"no VID_", "ROOT\\SYSTEM\\0001", "", None},
    {"empty id", "", "", None},
    {"null id", None, "", None},
    {"short id", "VID_12", "VID_12", None},
    {"short key ignores IF_", "USB\\VID_12&IF_0001ABC", "VID_12&IF_0001ABC", None},
    {"IF_ part appended", "USB\\VID_1234&PID_00AB&IF_0001&SERIAL12345X\\7&2&0&1",
     Composite + "&SERIAL1234", None},
    // A path is read in its id spelling: its "#" separators count as "\".
    {"IF_ in a lower-case path", "\\\\?\\usb#vid_1234&pid_00ab&if_0001#ab", Composite + "\\AB", None},
    {"IF_ with fewer than 7 characters", "USB\\VID_1234&PID_00AB&IF_01", Composite, None},
    {"IF_ with exactly 7 characters", "USB\\VID_1234&PID_00AB&IF_0001", Composite, None},
    {"IF_ before VID_", "IF_0001XYZ\\VID_1234&PID_00AB&MI_00", Composite + "XYZ\\VID_123", None},
    {"last & before last \\", "USB\\VID_1234&PID_00AB&MI_03\\6A1A2B3C4D", Composite, None},
    {"prefix of 1 character", "USB\\VID_1234&PID_00AB&MI_03\\6&0003", Composite, None},
    {"prefix of 0 characters", "USB\\VID_1234&PID_00AB&MI_03\\&0003", Composite, None},
    {"prefix of 2 characters", "USB\\VID_1234&PID_00AB&MI_03\\6A&0003", Composite,
     ShortPrefixParent},
    {"unknown vendor and product", "USB\\VID_9999&PID_0001&MI_00\\6&1A2B3C4D&0&0003",
     "VID_9999&PID_0001&", None},
    // 300-character texts: only the first 254 characters count.
    {"long id, parent prefix from the cut text",
     "USB\\VID_1234&PID_00AB&MI_03\\6A&" + Repeat('X', 250) + "&TAIL" + Repeat('Y', 14), Composite,
     ShortPrefixParent},
    {"long id, VID_ cut after 9 characters", Long(Repeat('X', 245) + "VID_1234&PID_00AB&MI_00"),
     "VID_1234&", None},
    {"long id, VID_ beyond the cut", Long(Repeat('X', 260) + "VID_1234&PID_00AB&"), "", None},
    {"long id, IF_ beyond the cut", Long("USB\\VID_1234&PID_00AB&MI_00\\" + Repeat('X', 240) + "IF_0001ABCDEFGHIJK"),
     Composite, None},
    {"long id, IF_ part cut", Long("USB\\VID_1234&PID_00AB&MI_00\\" + Repeat('X', 212) + "IF_0001ABCDEFGHIJK"),
     Composite + "ABCDEFG", None},
};

TEST_F(InstanceIdTest, KeysAndIdentifiers) {
    for (const IdCase& c : IdCases) {
        SCOPED_TRACE(c.Title);
        const char* id = c.Id ? c.Id->c_str() : nullptr;

        DEVICE_DESCRIPTION description = DescriptionWithKey("stale");
        EXPECT_FALSE(ParseInstanceId(id, description, false));
        EXPECT_EQ(c.Key, description.Key);

        description.Key = "untouched";
        const UniqueBstr identifier = ParseInstanceId(id, description, true);
        EXPECT_EQ("untouched", description.Key);
        ASSERT_EQ(c.Identifier.has_value(), static_cast<bool>(identifier));
        if (c.Identifier) {
            EXPECT_EQ(Wide(*c.Identifier), Text(identifier.get()));
        }
    }
}

TEST_F(InstanceIdTest, PathAndInstanceIdOfOneInterfaceGiveOneKey) {
    DEVICE_DESCRIPTION fromId, fromPath;
    ParseInstanceId(WorkedId, fromId, false);
    ParseInstanceId(WorkedPath, fromPath, false);
    EXPECT_TRUE(SameDevice(fromId, fromPath));
    // Other interfaces of the same phone fall together too.
    DEVICE_DESCRIPTION otherInterface;
    ParseInstanceId("USB\\VID_1234&PID_00AB&MI_05\\6&1A2B3C4D&0&0005", otherInterface, false);
    EXPECT_TRUE(SameDevice(fromId, otherInterface));
}

TEST_F(InstanceIdTest, NoVendorKeyOrNoMatchingPrefixGivesNoIdentifier) {
    DEVICE_DESCRIPTION description;
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, VENDOR_KEY "\\5&ABC&0&2");
    EXPECT_FALSE(ParseInstanceId(WorkedId, description, true));
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, VENDOR_KEY);
    EXPECT_FALSE(ParseInstanceId(WorkedId, description, true));
}

TEST_F(InstanceIdTest, SearchReadsAtMost10000Subkeys) {
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, VENDOR_KEY);
    char name[16];
    for (int i = 0; i <= 10000; ++i) {
        std::snprintf(name, sizeof name, "K%05d", i);
        AddParent(name, i == 10000 ? "6&1A2B3C4D&0" : nullptr);
    }
    DEVICE_DESCRIPTION description;
    EXPECT_FALSE(ParseInstanceId(WorkedId, description, true));  // the 10 001st subkey

    AddParent("K09999", "6&1A2B3C4D&0");
    const UniqueBstr identifier = ParseInstanceId(WorkedId, description, true);
    EXPECT_EQ(u"0\\VID_1234&PID_00AB\\K09999", Text(identifier.get()));
}

}  // namespace
