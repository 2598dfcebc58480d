// What `usbmm monitor` and `usbmm list` show, in process on the simulated machine: the
// report lines of a phone's arrival and removal in both forms, the list with the services
// CheckService accepts, and texts that are not plain ASCII.
#include <regex>

#include <nlohmann/json.hpp>

#include "host/Formatting.h"
#include "host/HostEvents.h"
#include "host/ListCommand.h"
#include "tests/host/HostFixture.h"

namespace host_test {
namespace {

const std::regex IsoTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");

TEST_F(HostTest, MonitorJsonLinesReportTheArrivalAndTheRemovalOfAPhone) {
    Start(true);
    const sim::PhoneId phone = sim::PlugPhone(ThreeServicePhone());
    ASSERT_EQ(Log.Wait(1).size(), 1u);
    sim::UnplugPhone(phone);
    const std::vector<std::string> lines = Log.Wait(2);
    ASSERT_EQ(lines.size(), 2u);
    // The same event names as the demo's and the sim's JSON lines.
    const char* const events[] = {"DeviceArrived", "DeviceRemoved"};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(lines[i].find('\n'), std::string::npos);
        const nlohmann::json line = nlohmann::json::parse(lines[i]);
        EXPECT_EQ(line.at("event"), events[i]);
        EXPECT_EQ(line.at("device"), "0x3001");
        EXPECT_EQ(line.at("name"), "Host Test Phone");
        EXPECT_EQ(line.at("status"), 0);
        EXPECT_TRUE(std::regex_match(line.at("time").get<std::string>(), IsoTime));
    }
}

TEST_F(HostTest, ListShowsTheServicesTheModuleAcceptsInTableAndJson) {
    Start(false);
    sim::PlugPhone(ThreeServicePhone());
    ASSERT_EQ(Log.Wait(1).size(), 1u);
    std::vector<ListedDevice> devices;
    ASSERT_EQ(ReadDeviceList(Media, devices), S_OK);
    ASSERT_EQ(devices.size(), 1u);
    // OBEX serves 1 and 2, SyncML 3; the escape-framed interface of a phone that names its
    // main interfaces is service 128.
    EXPECT_EQ(devices[0].Services, (std::vector<DWORD>{1, 2, 3, 128}));

    const nlohmann::json list = nlohmann::json::parse(DeviceListJson(devices));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("device"), "0x3001");
    EXPECT_EQ(list[0].at("name"), "Host Test Phone");
    EXPECT_EQ(list[0].at("services"), nlohmann::json({1, 2, 3, 128}));

    const std::string table = DeviceTable(devices);
    EXPECT_EQ(table.rfind("DEVICE ", 0), 0u);
    EXPECT_NE(table.find("\n0x3001   Host Test Phone"), std::string::npos) << table;
    EXPECT_NE(table.find("1 2 3 128\n"), std::string::npos) << table;
}

TEST(HostLines, EmptyListsSaySoAndAreAnEmptyArray) {
    EXPECT_EQ(DeviceListJson({}), "[]");
    EXPECT_EQ(DeviceTable({}), "no devices\n");
}

// A record as the module hands it over; the test frees its texts.
struct Record {
    explicit Record(const char16_t* name, const char16_t* identifier) {
        Info.DeviceId = 0x3002;
        Info.Name = name != nullptr ? SysAllocString(name) : nullptr;
        Info.Identifier = identifier != nullptr ? SysAllocString(identifier) : nullptr;
        Info.StatusFlags = 2;
    }
    ~Record() {
        SysFreeString(Info.Name);
        SysFreeString(Info.Identifier);
    }
    MM_DEVICE_INFO Info{};
};

TEST(HostLines, MonitorLinesInBothFormsForAnyText) {
    const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1500));
    const Record plain(u"Modem", u"Port_#0002");
    EXPECT_EQ(MonitorLine(when, "changed", plain.Info, false),
              "1970-01-01T00:00:01.500Z changed 0x3002 \"Modem\" \"Port_#0002\" status 2");
    // Control characters in a name cannot break or colour a text line; JSON keeps them.
    const Record hostile(u"Evil\nName\x1b[31m\x7f", u"id\r");
    EXPECT_EQ(MonitorLine(when, "arrived", hostile.Info, false),
              "1970-01-01T00:00:01.500Z arrived 0x3002 \"Evil\\x0AName\\x1B[31m\\x7F\" "
              "\"id\\x0D\" status 2");
    EXPECT_EQ(nlohmann::json::parse(MonitorLine(when, "arrived", hostile.Info, true)).at("name"),
              "Evil\nName\x1b[31m\x7f");
    EXPECT_EQ(DeviceReport("arrived", hostile.Info).Text.find('\n'), std::string::npos);
    EXPECT_NE(DeviceTable({{0x3002, "tab\there", "x", 2, {}}}).find("tab\\x09here"),
              std::string::npos);

    // Null texts and characters outside ASCII (whatever the code page makes of them) still
    // give one valid JSON object.
    const struct {
        const char16_t* Name;
        const char16_t* Identifier;
    } cases[] = {{nullptr, nullptr}, {u"Caf\u00e9 \u00fc", u"\u20ac\"\\\n"}, {u"", u"\x01"}};
    for (const auto& texts : cases) {
        const Record record(texts.Name, texts.Identifier);
        const std::string line = MonitorLine(when, "arrived", record.Info, true);
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        const nlohmann::json parsed = nlohmann::json::parse(line);
        EXPECT_EQ(parsed.at("time"), "1970-01-01T00:00:01.500Z");
        EXPECT_EQ(parsed.at("device"), "0x3002");
        EXPECT_EQ(parsed.at("status"), 2);
        EXPECT_TRUE(parsed.at("name").is_string());
    }
}

}  // namespace
}  // namespace host_test
