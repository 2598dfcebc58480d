// Files that are not snapshots: a clear error naming the place, and nothing plugged.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "devices/PhoneInterface.h"
#include "tests/snapshot/SnapshotTestSupport.h"

namespace {

using Json = nlohmann::ordered_json;

// A small valid snapshot: one named phone interface with its parent, one node, one
// configuration.
Json ValidSnapshot() {
    snapshot::Snapshot valid;
    snapshot::PhoneInterface entry;
    entry.InterfaceClass = GUID_PHONE_INTERFACE;
    entry.Path = "\\\\?\\usb#vid_1234&pid_00ab&mi_00#6&1a2b3c4d&0&0000#"
                 "{4f919100-4adf-11d5-882d-00b0d02fe381}";
    entry.InstanceId = "USB\\VID_1234&PID_00AB&MI_00\\6&1A2B3C4D&0&0000";
    entry.Parent = "VID_1234&PID_00AB\\5&ABC&0&2";
    entry.ServiceName = snapshot::RequestAnswer{snapshot::RequestAnswer::Outcome::Completed, 0,
                                                {'O', 0, 'K', 0}};
    entry.InterfaceFlag =
        snapshot::RequestAnswer{snapshot::RequestAnswer::Outcome::Completed, 0, {1, 0, 0, 0}};
    entry.DeviceInfo = snapshot::RequestAnswer{snapshot::RequestAnswer::Outcome::Pending, 0, {}};
    valid.Interfaces.push_back(entry);
    valid.Parents.push_back({"VID_1234&PID_00AB\\5&ABC&0&2", "6&1A2B3C4D&0"});
    valid.Nodes.push_back({"USB\\VID_1234&PID_00AB\\5&ABC&0&2", std::nullopt,
                           {"USB\\VID_1234&PID_00AB"}, "Port_#0001.Hub_#0001"});
    valid.Configurations.push_back({"Modem", 0x2345, 0x10, 0x20, std::nullopt});
    return Json::parse(snapshot::ToJson(valid));
}

struct BadFile {
    const char* What;
    std::function<std::string()> Text;
    const char* Place;  // what the error must name
};

std::string Changed(const std::function<void(Json&)>& change) {
    Json j = ValidSnapshot();
    change(j);
    return j.dump();
}

const BadFile BadFiles[] = {
    {"not JSON", [] { return std::string("{\"Format\": "); }, "not JSON"},
    {"not an object", [] { return std::string("[]"); }, "snapshot: not an object"},
    {"another format", [] { return Changed([](Json& j) { j["Format"] = "other"; }); }, "Format"},
    {"unknown version", [] { return Changed([](Json& j) { j["Version"] = 2; }); },
     "Version: 2 is not the known version 1"},
    {"version missing", [] { return Changed([](Json& j) { j.erase("Version"); }); },
     "snapshot.Version: missing"},
    {"list missing", [] { return Changed([](Json& j) { j.erase("Nodes"); }); },
     "snapshot.Nodes: missing"},
    {"path missing",
     [] { return Changed([](Json& j) { j["Interfaces"][0].erase("Path"); }); },
     "Interfaces[0].Path: missing"},
    {"answer missing",
     [] { return Changed([](Json& j) { j["Interfaces"][0].erase("DeviceInfo"); }); },
     "Interfaces[0].DeviceInfo: missing"},
    {"oversized instance id",
     [] {
         return Changed([](Json& j) { j["Interfaces"][0]["InstanceId"] = std::string(1025, 'A'); });
     },
     "Interfaces[0].InstanceId: longer than 1024 bytes"},
    {"oversized service name",
     [] {
         return Changed([](Json& j) {
             j["Interfaces"][0]["ServiceName"]["Bytes"] = std::string(2 * 512, '4');
         });
     },
     "Interfaces[0].ServiceName.Bytes: more than 510 bytes"},
    {"oversized hex text",
     [] {
         return Changed([](Json& j) {
             j["Interfaces"][0]["DeviceInfo"] = {{"Outcome", "Completed"},
                                                 {"Bytes", std::string(1 << 20, '4')}};
         });
     },
     "Interfaces[0].DeviceInfo.Bytes: longer than the driver's block"},
    {"zero character in a name",
     [] {
         return Changed([](Json& j) { j["Interfaces"][0]["ServiceName"]["Bytes"] = "4F0000004B00"; });
     },
     "Interfaces[0].ServiceName.Bytes: holds a zero character"},
    {"flag of 3 bytes",
     [] { return Changed([](Json& j) { j["Interfaces"][0]["InterfaceFlag"]["Bytes"] = "010000"; }); },
     "Interfaces[0].InterfaceFlag.Bytes: not 4 bytes"},
    {"not hexadecimal",
     [] { return Changed([](Json& j) { j["Interfaces"][0]["InterfaceFlag"]["Bytes"] = "0100000G"; }); },
     "Interfaces[0].InterfaceFlag.Bytes: not a text of hexadecimal digits"},
    {"unknown outcome",
     [] { return Changed([](Json& j) { j["Interfaces"][0]["DeviceInfo"]["Outcome"] = "Later"; }); },
     "Interfaces[0].DeviceInfo.Outcome: not Completed, Failed or Pending"},
    {"failure without error",
     [] {
         return Changed([](Json& j) {
             j["Interfaces"][0]["DeviceInfo"] = {{"Outcome", "Failed"}, {"Error", 0}};
         });
     },
     "Interfaces[0].DeviceInfo.Error: 0 is not a failure"},
    {"malformed class",
     [] { return Changed([](Json& j) { j["Interfaces"][0]["Class"] = "{4F919100-4ADF}"; }); },
     "Interfaces[0].Class: not a class"},
    {"unknown parent",
     [] { return Changed([](Json& j) { j["Parents"] = Json::array(); }); },
     "Interfaces[0].Parent: not one of Parents"},
    {"vendor beyond 32 bits",
     [] { return Changed([](Json& j) { j["Configurations"][0]["VendorID"] = 4294967296ull; }); },
     "Configurations[0].VendorID: not a number"},
    {"negative product",
     [] { return Changed([](Json& j) { j["Configurations"][0]["ProdIDMin"] = -1; }); },
     "Configurations[0].ProdIDMin: not a number"},
    {"configuration name with a separator",
     [] { return Changed([](Json& j) { j["Configurations"][0]["Name"] = "..\\Modules"; }); },
     "Configurations[0].Name: not a registry key name"},
    {"hardware id not a text",
     [] { return Changed([](Json& j) { j["Nodes"][0]["HardwareIds"][0] = 7; }); },
     "Nodes[0].HardwareIds[0]: not a text"},
    {"too many hardware ids",
     [] {
         return Changed([](Json& j) {
             j["Nodes"][0]["HardwareIds"] = std::vector<std::string>(65, "USB\\VID_1234");
         });
     },
     "Nodes[0].HardwareIds: more than 64 entries"},
    {"nested 100 000 lists deep",
     [] {
         const std::string text = Changed([](Json&) {});
         return text.substr(0, text.size() - 1) + ",\"Extra\":" + std::string(100000, '[') +
                std::string(100000, ']') + "}";
     },
     "Extra[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]: nested deeper than 16 levels"},
    {"key given twice",
     [] { return "{\"Version\":1," + Changed([](Json&) {}).substr(1); },
     "Version: given twice"},
    {"number beyond the double range",
     [] {
         std::string text = Changed([](Json&) {});
         text.replace(text.find("\"Version\":1"), 11, "\"Version\":1e400");
         return text;
     },
     "number overflow"},
    {"unknown field",
     [] { return Changed([](Json& j) { j["Interfaces"][0]["Extra"] = 1; }); },
     "Interfaces[0].Extra: not a field of this format"},
    {"unknown field of two million numbers",
     [] {
         const std::string text = Changed([](Json&) {});
         std::string numbers = "[0";
         for (int i = 0; i < 2000000; ++i) numbers += ",0";
         return text.substr(0, text.size() - 1) + ",\"Extra\":" + numbers + "]}";
     },
     "more than 2000000 values"},
    {"configuration name of 256 characters",
     [] { return Changed([](Json& j) { j["Configurations"][0]["Name"] = std::string(256, 'c'); }); },
     "Configurations[0].Name: longer than 255 characters"},
};

// The paths of the phone interfaces present, as discovery reads them.
std::vector<std::string> PresentPhonePaths() {
    std::vector<PHONE_INTERFACE> present;
    EXPECT_TRUE(ReadPhoneInterfaces(GUID_PHONE_INTERFACE, present));
    std::vector<std::string> paths;
    for (const PHONE_INTERFACE& entry : present) paths.push_back(entry.Path);
    return paths;
}

class SnapshotFiles : public snapshot_test::SnapshotTest {
protected:
    void TearDown() override {
        std::remove(TestFile("snapshot.json").c_str());
        SnapshotTest::TearDown();
    }
    std::string Write(const std::string& text) {
        const std::string file = TestFile("snapshot.json");
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        return file;
    }
    // Nothing of the valid snapshot reached the machine.
    static void ExpectNothingPlugged() {
        EXPECT_TRUE(PresentPhonePaths().empty());
        EXPECT_FALSE(sim::RegistryReadString(
            "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_00AB\\5&ABC&0&2",
            "ParentIdPrefix"));
        EXPECT_FALSE(sim::RegistryReadDword(
            snapshot_test::RegistryBase() + "Configurations\\Modem", "VendorID"));
    }
};

TEST_F(SnapshotFiles, ValidFileIsReadAndPlugged) {
    const snapshot::Snapshot read = snapshot::LoadSnapshot(Write(ValidSnapshot().dump()));
    sim::Replay(read, snapshot_test::RegistryBase());
    EXPECT_EQ(PresentPhonePaths(), std::vector<std::string>{read.Interfaces[0].Path});
    EXPECT_EQ(sim::RegistryReadDword(snapshot_test::RegistryBase() + "Configurations\\Modem",
                                     "VendorID"),
              0x2345u);
}

TEST_F(SnapshotFiles, BadFileNamesThePlaceAndPlugsNothing) {
    for (const BadFile& bad : BadFiles) {
        SCOPED_TRACE(bad.What);
        const std::string file = Write(bad.Text());
        try {
            sim::Replay(snapshot::LoadSnapshot(file), snapshot_test::RegistryBase());
            ADD_FAILURE() << "read as a snapshot";
        } catch (const snapshot::SnapshotError& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind(file + ": ", 0), 0u) << message;
            EXPECT_NE(message.find(bad.Place), std::string::npos) << message;
        }
        ExpectNothingPlugged();
    }
}

TEST_F(SnapshotFiles, MissingFileIsNamed) {
    const std::string file = TestFile("missing.json");
    EXPECT_THROW(
        {
            try {
                snapshot::LoadSnapshot(file);
            } catch (const snapshot::SnapshotError& error) {
                EXPECT_EQ(std::string(error.what()), file + ": cannot be read");
                throw;
            }
        },
        snapshot::SnapshotError);
}

// Paths that are not regular files are refused before they are read: a pipe would block the
// reader, /dev/zero never ends.
TEST_F(SnapshotFiles, OnlyRegularFilesAreRead) {
    const std::string pipe = TestFile("snapshot.pipe");
    std::remove(pipe.c_str());
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::string folder = testing::TempDir();
    const struct {
        std::string Path;
        const char* Kind;
    } paths[] = {{pipe, "a pipe"}, {"/dev/zero", "a character device"}, {folder, "a directory"}};
    for (const auto& path : paths) {
        SCOPED_TRACE(path.Path);
        try {
            snapshot::LoadSnapshot(path.Path);
            ADD_FAILURE() << "read";
        } catch (const snapshot::SnapshotError& error) {
            EXPECT_EQ(std::string(error.what()),
                      path.Path + ": " + path.Kind + ", not a snapshot file");
        }
    }
    std::remove(pipe.c_str());
}

// A snapshot that cannot stand beside what is plugged (or repeats itself) is refused whole.
TEST_F(SnapshotFiles, ClashingSnapshotPlugsNothing) {
    const snapshot::Snapshot valid = snapshot::FromJson(ValidSnapshot().dump());
    snapshot::Snapshot repeated = valid;
    repeated.Interfaces.push_back(valid.Interfaces[0]);
    EXPECT_THROW(sim::Replay(repeated, snapshot_test::RegistryBase()), sim::ReplayError);
    ExpectNothingPlugged();

    snapshot::Snapshot nodeTwice = valid;
    nodeTwice.Nodes.push_back(valid.Nodes[0]);
    EXPECT_THROW(sim::Replay(nodeTwice, snapshot_test::RegistryBase()), sim::ReplayError);
    ExpectNothingPlugged();

    sim::DeviceSpec present;
    present.HardwareIds = {"USB\\VID_1234&PID_00AB"};
    present.InstanceId = valid.Nodes[0].InstanceId;
    sim::PlugDevice(present);
    try {
        sim::Replay(valid, snapshot_test::RegistryBase());
        ADD_FAILURE() << "plugged beside a present node of the same id";
    } catch (const sim::ReplayError& error) {
        EXPECT_STREQ(error.what(), "Nodes[0].InstanceId: present already");
    }
    ExpectNothingPlugged();
}

}  // namespace
