// Devices known only by their hardware identifier: which ones a scan reports, how they
// change and leave, and how the settle delay before a scan is armed and run out.
#include <set>
#include <tuple>
#include <utility>

#include "tests/discovery/DiscoveryTestSupport.h"

namespace discovery_test {
namespace {

constexpr GUID ImageClass = {0x6BDD1FC6, 0x810F, 0x11D0,
                             {0xBE, 0xC7, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};
constexpr GUID NetClass = {0x4D36E972, 0xE325, 0x11CE,
                           {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// A class the scan does not walk.
constexpr GUID HidClass = {0x745A17A0, 0x74D3, 0x11D0,
                           {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}};

sim::DeviceSpec Device(const std::string& hardwareId, std::optional<std::string> location,
                       std::optional<GUID> setupClass = sim::SetupClassUsb) {
    sim::DeviceSpec device;
    device.HardwareIds = {hardwareId, "USB\\COMPATIBLE"};
    device.Location = std::move(location);
    device.SetupClass = setupClass;
    return device;
}

class HardwareScan : public DiscoveryTest {
protected:
    // With configurations, the start runs a pass and, after the settle delay, a scan. The
    // scan's count is taken only after its reports and its sweep, so a test that counts
    // later scans waits for this one first.
    void StartAndScan() {
        Start();
        ASSERT_TRUE(Media->WaitFor(&CDiscoveryMedia::Scans, 1));
    }
    // Waits for the next scan after the moment of the call's `scans` count.
    void WaitForScanAfter(int scans) {
        ASSERT_TRUE(Media->WaitFor(&CDiscoveryMedia::Scans, scans + 1));
    }
    void NodesChanged() {
        SendMessageA(FindWindowA("USBMM_56663E8C-10D0-42e4-BD2C-CFAB7B3130C9", nullptr),
                     WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    }
};

TEST_F(HardwareScan, ReportsTheDevicesThatMatchTheirVendorsFirstConfiguration) {
    // In registry order. A vendor number cut to 16 bits would let the first one match all.
    Configure("A_Wide", 0x12345, 0x0000, 0xFFFF);
    Configure("B_Modem", 0x2345, 0x0010, 0x0020, "0030;0031");
    Configure("C_Later", 0x2345, 0x0040, 0x0050);
    Configure("D_NoVendor", 0x0000, 0x0000, 0x0100);
    const struct {
        const char* Id;
        std::optional<std::string> Location;
        std::optional<GUID> Class;
        const char* Configuration;  // null: not reported
        DWORD Status;
    } devices[] = {
        {"USB\\VID_2345&PID_0015&REV_0100", "Port_#0001", sim::SetupClassUsb, "B_Modem", 1},
        {"USB\\VID_2345&PID_0010", "Port_#0002", sim::SetupClassUsb, nullptr, 0},  // bound
        {"USB\\VID_2345&PID_0020", "Port_#0003", sim::SetupClassUsb, nullptr, 0},  // bound
        {"USB\\VID_2345&PID_0045", "Port_#0004", sim::SetupClassUsb, nullptr, 0},  // 2nd config
        {"usb\\vid_2345&pid_0031", "Port_#0005", sim::SetupClassUsb, "B_Modem", 1},  // listed
        {"USB\\VID_2345&PID_0016&MI_01", std::nullopt, sim::SetupClassUsb, nullptr, 0},
        {"USB\\VID_2345&PID_0019", "", sim::SetupClassUsb, nullptr, 0},  // empty location
        {"USB\\VID_2345&PID_15", "Port_#0006", sim::SetupClassUsb, nullptr, 0},  // short
        {"USB\\VID_2345&PID_00G5", "Port_#0007", sim::SetupClassUsb, nullptr, 0},  // not hex
        {"USB\\PID_0015", "Port_#0008", std::nullopt, "D_NoVendor", 2},  // no vendor marker
        {"USB\\VID_2345&PID_0017", "Port_#0009", ImageClass, "B_Modem", 1},
        {"USB\\VID_2345&PID_0018", "Port_#0010", NetClass, "B_Modem", 1},
        {"USB\\VID_2345&PID_001A", "Port_#0011", HidClass, nullptr, 0},  // class not walked
    };
    std::set<std::tuple<std::string, std::string, DWORD>> expected;
    for (const auto& entry : devices) {
        sim::PlugDevice(Device(entry.Id, entry.Location, entry.Class));
        if (entry.Configuration) expected.emplace(*entry.Location, entry.Configuration, entry.Status);
    }
    StartAndScan();
    std::set<std::tuple<std::string, std::string, DWORD>> reported;
    for (const HostEvent& event : Host.Events()) {
        EXPECT_EQ(event.What, HostEvent::Arrived);
        EXPECT_EQ(event.MediaType, 3u);
        reported.emplace(event.Name, event.Identifier, event.StatusFlags);
    }
    EXPECT_EQ(reported, expected);
    EXPECT_EQ(Host.Events().size(), expected.size());
}

TEST_F(HardwareScan, AClassChangeIsARemovalThenAnArrivalWithTheNewStatus) {
    Configure("Modem", 0x2345, 0x0010, 0x0020);
    const sim::NodeId node = sim::PlugDevice(Device("USB\\VID_2345&PID_0015", "Port_#0001"));
    StartAndScan();
    std::vector<HostEvent> events = EventsFrom(0, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].StatusFlags, 1u);
    const WORD first = events[0].DeviceId;

    sim::SetNodeClass(node, std::nullopt);
    events = EventsFrom(1, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].What, HostEvent::Removed);
    EXPECT_EQ(events[0].DeviceId, first);
    EXPECT_EQ(events[1].What, HostEvent::Arrived);
    EXPECT_EQ(events[1].StatusFlags, 2u);
    EXPECT_NE(events[1].DeviceId, first);
    EXPECT_EQ(events[1].Name, "Port_#0001");
    EXPECT_EQ(events[1].Identifier, "Modem");
}

TEST_F(HardwareScan, ADeviceMovedToAnotherPortIsAnotherNodeAndAnUnchangedDeviceNone) {
    Configure("Modem", 0x2345, 0x0010, 0x0020);
    sim::DeviceSpec before = Device("USB\\VID_2345&PID_0015", "Port_#0001");
    before.InstanceId = "USB\\VID_2345&PID_0015\\1";
    const sim::NodeId old = sim::PlugDevice(before);
    StartAndScan();
    ASSERT_EQ(EventsFrom(0, 1).size(), 1u);
    const WORD first = Host.Events()[0].DeviceId;

    // The new node is there before the old one goes.
    sim::DeviceSpec after = Device("USB\\VID_2345&PID_0015", "Port_#0002");
    after.InstanceId = "USB\\VID_2345&PID_0015\\2";
    sim::PlugDevice(after);
    const int scans = Media->Counted(&CDiscoveryMedia::Scans);
    sim::UnplugDevice(old);
    WaitForScanAfter(scans);
    std::vector<HostEvent> events = Host.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].What, HostEvent::Removed) << "the old node leaves first";
    EXPECT_EQ(events[1].DeviceId, first);
    EXPECT_EQ(events[2].What, HostEvent::Arrived);
    EXPECT_EQ(events[2].Name, "Port_#0002");

    NodesChanged();
    WaitForScanAfter(scans + 1);
    EXPECT_EQ(Host.Events().size(), 3u) << "an unchanged device is not reported again";
}

// Two devices of one model carry one hardware identifier: each is its own entry, and a scan
// of the unchanged machine reports nothing.
TEST_F(HardwareScan, TwoDevicesWithOneHardwareIdAreListedOnceEach) {
    Configure("Modem", 0x2345, 0x0010, 0x0020);
    sim::PlugDevice(Device("USB\\VID_2345&PID_0015", "Port_#0001"));
    sim::PlugDevice(Device("USB\\VID_2345&PID_0015", "Port_#0002"));
    StartAndScan();
    const std::vector<HostEvent> events = EventsFrom(0, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::set<std::string>({events[0].Name, events[1].Name}),
              std::set<std::string>({"Port_#0001", "Port_#0002"}));
    EXPECT_NE(events[0].DeviceId, events[1].DeviceId);

    const int scans = Media->Counted(&CDiscoveryMedia::Scans);
    NodesChanged();
    WaitForScanAfter(scans);
    NodesChanged();
    WaitForScanAfter(scans + 1);
    EXPECT_EQ(Host.Events().size(), 2u) << "no name flips between the two";
}

// A configuration that covers a phone model: the phone's USB node matches it, but one
// device has one entry, the phone's. While the phone is not listed yet (its name is
// refused), the node is listed as a configured device; the pass that lists the phone
// removes that entry first.
TEST_F(HardwareScan, APhoneWithItsDriverIsListedOnceAlsoWhenAConfigurationCoversIt) {
    Configure("Phones", 0x1234, 0x0000, 0x0100);
    sim::PhoneSpec layout = FivePartPhone();
    layout.Location = "Port_#0003";
    layout.Interfaces[0].Answers[IOCTL_USBPHONE_GET_DEVICE_INFO] =
        sim::Answer::Fail(ERROR_GEN_FAILURE);
    const sim::PhoneId phone = sim::PlugPhone(layout);
    StartAndScan();
    std::vector<HostEvent> events = EventsFrom(0, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].StatusFlags, 1u);
    const WORD node = events[0].DeviceId;

    sim::SetRequestAnswer(phone, 0, IOCTL_USBPHONE_GET_DEVICE_INFO, sim::Answer::AtOnce());
    RequestPass();
    events = EventsFrom(1, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].What, HostEvent::Removed);
    EXPECT_EQ(events[0].DeviceId, node);
    EXPECT_EQ(events[1].What, HostEvent::Arrived);
    EXPECT_EQ(events[1].StatusFlags, 0u);

    const int scans = Media->Counted(&CDiscoveryMedia::Scans);
    NodesChanged();
    WaitForScanAfter(scans);
    EXPECT_EQ(Host.Events().size(), 3u) << "the scan leaves the listed phone's node alone";
    MM_DEVICE_LIST list{};
    ASSERT_EQ(Object->Media->GetDeviceList(&list), S_OK);
    ASSERT_EQ(list.EntryCount, 1);
    EXPECT_EQ(list.Entries[0].StatusFlags, 0u);
    SysFreeString(list.Entries[0].Name);
    SysFreeString(list.Entries[0].Identifier);
    CoTaskMemFree(list.Entries);
}

// A configured device that stays plugged stays listed with its id while a phone comes and
// goes. The phone is plugged within the settle delay of the device's node change, with the
// messages in the order Windows sends them (node changes, then interface arrivals): the
// pass that reports the phone does not cancel the scan that lists the device.
TEST_F(HardwareScan, AConfiguredDeviceStaysListedWithItsIdWhileAPhoneComesAndGoes) {
    Configure("Modem", 0x2345, 0x0010, 0x0020);
    Start();
    sim::PlugDevice(Device("USB\\VID_2345&PID_0015", "Port_#0001"));
    // One event per device step: about the configured device's id, not the phone's start.
    const sim::PhoneId phone = sim::PlugPhone(AllAtOnce(FivePartPhone()));
    std::vector<HostEvent> events = EventsFrom(0, 2);
    ASSERT_EQ(events.size(), 2u);
    // Which comes first depends on how long the pass takes against the settle delay.
    if (events[0].StatusFlags != 0) std::swap(events[0], events[1]);
    EXPECT_EQ(events[0].StatusFlags, 0u);
    EXPECT_EQ(events[1].StatusFlags, 1u);
    const WORD device = events[1].DeviceId;

    // The scan that listed the device is counted after its report.
    ASSERT_TRUE(Media->WaitFor(&CDiscoveryMedia::Scans, 1));
    const int scans = Media->Counted(&CDiscoveryMedia::Scans);
    sim::UnplugPhone(phone);
    WaitForScanAfter(scans);
    const std::vector<HostEvent> after = Host.Events();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[2].What, HostEvent::Removed);
    EXPECT_EQ(after[2].DeviceId, events[0].DeviceId);
    const int passes = Media->Counted(&CDiscoveryMedia::Passes);
    RequestPass();
    ASSERT_TRUE(Media->WaitFor(&CDiscoveryMedia::Passes, passes + 1));
    EXPECT_EQ(Host.Events().size(), 3u);
    EXPECT_EQ(Object->Media->CheckService(device, 1), S_OK) << "listed under its first id";
}

TEST_F(HardwareScan, OneOfTwoConfiguredDevicesLeavesAloneAndOnce) {
    Configure("Modem", 0x2345, 0x0010, 0x0020);
    sim::PlugDevice(Device("USB\\VID_2345&PID_0015", "Port_#0001"));
    const sim::NodeId leaving = sim::PlugDevice(Device("USB\\VID_2345&PID_0016", "Port_#0002"));
    StartAndScan();
    std::vector<HostEvent> events = EventsFrom(0, 2);
    ASSERT_EQ(events.size(), 2u);
    const WORD leavingId = events[0].Name == "Port_#0002" ? events[0].DeviceId : events[1].DeviceId;

    const int scans = Media->Counted(&CDiscoveryMedia::Scans);
    const int passes = Media->Counted(&CDiscoveryMedia::Passes);
    sim::UnplugDevice(leaving);
    WaitForScanAfter(scans);
    events = Host.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].What, HostEvent::Removed);
    EXPECT_EQ(events[2].DeviceId, leavingId);
    EXPECT_EQ(Media->Counted(&CDiscoveryMedia::Passes), passes)
        << "the scan matched the other device, so it asks for no pass";
    EXPECT_EQ(Object->Media->CheckService(leavingId, 1), static_cast<HRESULT>(0x80043604));
}

TEST_F(HardwareScan, WhenNothingMatchesAnyMoreTheScanRemovesTheEntryAndAsksForAPass) {
    Configure("Modem", 0x2345, 0x0010, 0x0020);
    const sim::NodeId node = sim::PlugDevice(Device("USB\\VID_2345&PID_0015", "Port_#0001"));
    StartAndScan();
    ASSERT_EQ(EventsFrom(0, 1).size(), 1u);
    const int passes = Media->Counted(&CDiscoveryMedia::Passes);
    sim::UnplugDevice(node);
    const std::vector<HostEvent> events = EventsFrom(1, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].What, HostEvent::Removed);
    EXPECT_TRUE(Media->WaitFor(&CDiscoveryMedia::Passes, passes + 1))
        << "the scan that matched nothing asked for a pass";
}

TEST_F(HardwareScan, WithoutConfigurationsAScanEndsAtOnce) {
    ExpectLog(NoConfigurationLine);
    Start();
    sim::PlugDevice(Device("USB\\VID_2345&PID_0015", "Port_#0001"));
    ASSERT_TRUE(Media->WaitFor(&CDiscoveryMedia::Scans, 1));
    EXPECT_EQ(Log.Count(NoConfigurationLine), 1);
    EXPECT_EQ(Media->SettleDelay(), INFINITE);
    EXPECT_TRUE(Host.Events().empty());
}

// Under this clock the settle delay lasts 5000 s: it is armed, never run out.
class SettleDelay : public DiscoveryTest {
protected:
    void SetUp() override {
        DiscoveryTest::SetUp();
        winapi::SetTimeScale(1000.0);
    }
};

TEST_F(SettleDelay, APhoneReportedWhileArmedLeavesTheScanArmed) {
    // Plugged before the start, so that only the test's messages reach the window. Its name
    // is refused until the test lets it through.
    sim::PhoneSpec layout = FivePartPhone();
    layout.Interfaces[0].Answers[IOCTL_USBPHONE_GET_DEVICE_INFO] =
        sim::Answer::Fail(ERROR_GEN_FAILURE);
    // One report when the name is let through: about the settle delay, not the start.
    const sim::PhoneId phone = sim::PlugPhone(AllAtOnce(layout));
    Start();
    EXPECT_EQ(Media->SettleDelay(), INFINITE);

    SendMessageA(FindWindowA("USBMM_56663E8C-10D0-42e4-BD2C-CFAB7B3130C9", nullptr),
                 WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    ASSERT_TRUE(WaitUntil([&] { return Media->SettleDelay() == 5000; }));
    RequestPass();
    ASSERT_TRUE(Media->WaitFor(&CDiscoveryMedia::Passes, 2));
    EXPECT_EQ(Media->SettleDelay(), 5000u) << "a pass that reports nothing leaves it armed";

    sim::SetRequestAnswer(phone, 0, IOCTL_USBPHONE_GET_DEVICE_INFO, sim::Answer::AtOnce());
    RequestPass();
    ASSERT_EQ(EventsFrom(0, 1).size(), 1u);
    ASSERT_TRUE(Media->WaitFor(&CDiscoveryMedia::Passes, 3));
    EXPECT_EQ(Media->SettleDelay(), 5000u) << "the configured devices of the node change "
                                              "are still to be scanned";
    EXPECT_EQ(Media->Counted(&CDiscoveryMedia::Scans), 0);
}

}  // namespace
}  // namespace discovery_test
