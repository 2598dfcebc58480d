// Phones found through the driver's interfaces, end to end through the host interfaces:
// arrival with name, identifier and services, removal, and drivers that never answer.
#include "tests/discovery/DiscoveryTestSupport.h"

namespace discovery_test {
namespace {

constexpr HRESULT NoService = static_cast<HRESULT>(0x80043607);
constexpr HRESULT DeviceNotFound = static_cast<HRESULT>(0x80043604);

using PhoneDiscovery = DiscoveryTest;

TEST_F(PhoneDiscovery, APluggedPhoneArrivesWithItsServicesAndLeavesOnce) {
    ExpectLog(NoConfigurationLine);  // the settle delay after the node changes
    Start();
    // All three main interfaces are named, so the service-0 class interface is service 128.
    const struct {
        DWORD Service;
        HRESULT Result;
    } services[] = {{0, NoService}, {1, S_OK}, {2, S_OK},   {3, S_OK},
                    {4, S_OK},      {5, S_OK}, {128, S_OK}, {7, S_OK}};
    // The interfaces start one by one: the picture is whole once every service shows.
    const sim::PhoneId phone = sim::PlugPhone(FivePartPhone());
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto& entry : services) {
            if (Object->Media->CheckService(0x3001, entry.Service) != entry.Result) return false;
        }
        return true;
    }));
    std::vector<HostEvent> events = EventsFrom(0, 1);
    ASSERT_GE(events.size(), 1u);
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_EQ(events[i].What, HostEvent::Changed) << "only changes follow the arrival";
        EXPECT_EQ(events[i].DeviceId, 0x3001);
    }
    const std::size_t shown = events.size();
    EXPECT_EQ(events[0].What, HostEvent::Arrived);
    EXPECT_EQ(events[0].MediaType, 3u);
    EXPECT_EQ(events[0].DeviceId, 0x3001);
    EXPECT_EQ(events[0].Name, "Zentu Phone");
    EXPECT_EQ(events[0].Identifier, "0\\VID_1234&PID_00AB\\5&ABC&0&171");
    EXPECT_EQ(events[0].StatusFlags, 0u);
    EXPECT_NE(events[0].Thread, GetCurrentThreadId());

    MM_DEVICE_LIST list{};
    ASSERT_EQ(Object->Media->GetDeviceList(&list), S_OK);
    ASSERT_EQ(list.EntryCount, 1);
    EXPECT_EQ(list.Entries[0].DeviceId, 0x3001);
    EXPECT_EQ(media_test::Narrow(list.Entries[0].Name), "Zentu Phone");
    EXPECT_EQ(list.Entries[0].StatusFlags, 0u);
    SysFreeString(list.Entries[0].Name);
    SysFreeString(list.Entries[0].Identifier);
    CoTaskMemFree(list.Entries);

    for (const auto& entry : services) {
        EXPECT_EQ(Object->Media->CheckService(0x3001, entry.Service), entry.Result)
            << "service " << entry.Service;
    }
    EXPECT_EQ(Object->Media->CheckService(0x3002, 1), DeviceNotFound);
    EXPECT_EQ(sim::OpenDeviceFiles(), 0u) << "probing leaves no file open";

    const int scans = Media->Counted(&CDiscoveryMedia::Scans);
    sim::UnplugPhone(phone);
    events = EventsFrom(shown, 1);
    // The scan after the node changes runs last; nothing else is reported by then.
    ASSERT_TRUE(Media->WaitFor(&CDiscoveryMedia::Scans, scans + 1));
    events = Host.Events();
    // The unplug takes the interfaces one after the other: a pass between them may show the
    // phone without what it lost before its one removal.
    ASSERT_GE(events.size(), shown + 1);
    for (std::size_t i = shown; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].What, HostEvent::Changed) << "event " << i;
    }
    EXPECT_EQ(events.back().What, HostEvent::Removed) << "exactly one removal, last";
    EXPECT_EQ(events.back().DeviceId, 0x3001);
    EXPECT_EQ(Object->Media->CheckService(0x3001, 1), DeviceNotFound);
}

TEST_F(PhoneDiscovery, AReportedPhoneIsNotProbedAgain) {
    ExpectLog(NoConfigurationLine);
    Start();
    // One arrival, no changes after it: about later passes, not the start.
    const sim::PhoneId phone = sim::PlugPhone(AllAtOnce(FivePartPhone()));
    ASSERT_EQ(EventsFrom(0, 1).size(), 1u);
    // Any request of a later pass would now fail; the phone stays listed as it was.
    sim::SetRequestAnswer(phone, 0, IOCTL_USBPHONE_GET_DEVICE_INFO,
                          sim::Answer::Fail(ERROR_GEN_FAILURE));
    const int passes = Media->Counted(&CDiscoveryMedia::Passes);
    RequestPass();
    ASSERT_TRUE(Media->WaitFor(&CDiscoveryMedia::Passes, passes + 1));
    EXPECT_EQ(Host.Events().size(), 1u);
    EXPECT_EQ(Object->Media->CheckService(0x3001, 3), S_OK);
}

TEST_F(PhoneDiscovery, TwoPhonesArriveInEnumerationOrderAndOnlyTheUnpluggedOneLeaves) {
    ExpectLog(NoConfigurationLine);
    Start();
    // One event per phone step: about the order and the ids, not the start.
    const sim::PhoneId first = sim::PlugPhone(AllAtOnce(FivePartPhone(0x00AB)));
    ASSERT_EQ(EventsFrom(0, 1).size(), 1u);
    sim::PlugPhone(AllAtOnce(FivePartPhone(0x00AC)));
    std::vector<HostEvent> events = EventsFrom(1, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].DeviceId, 0x3002);
    EXPECT_EQ(events[0].Identifier, "0\\VID_1234&PID_00AC\\5&ABC&0&172");

    sim::UnplugPhone(first);
    // The unplug takes the interfaces one after the other: a pass between them may show the
    // first phone without what it lost before its one removal.
    ASSERT_TRUE(WaitUntil([&] {
        events = Host.Events();
        return events.back().What == HostEvent::Removed;
    }));
    events.erase(events.begin(), events.begin() + 2);
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].What, HostEvent::Changed) << "event " << i;
        EXPECT_EQ(events[i].DeviceId, 0x3001) << "event " << i;
    }
    EXPECT_EQ(events.back().DeviceId, 0x3001);
    EXPECT_EQ(Object->Media->CheckService(0x3002, 4), S_OK);
}

// The name request never completes: it is given up at its limit (cancelled and drained) and
// the phone is reported without a name, its services usable; the name is asked again.
TEST_F(PhoneDiscovery, ANameThatNeverComesIsGivenUpAndThePhoneArrivesWithoutOne) {
    ExpectLog(NoConfigurationLine);
    Start();
    sim::PhoneSpec layout =
        Phone(0x00AB, {PhoneInterface(GUID_PHONE_INTERFACE, 0, u"OBEX File Transfer"),
                       PhoneInterface(GUID_PHONE_INTERFACE, 1, u"SYNCML-SYNC")});
    layout.Interfaces[0].Answers[IOCTL_USBPHONE_GET_DEVICE_INFO] = sim::Answer::Never();
    // Both services with the arrival: about the name given up, not the start.
    const sim::PhoneId phone = sim::PlugPhone(AllAtOnce(layout));
    ASSERT_TRUE(sim::WaitPendingRequests(phone, 0, sim::RequestKind::Control, 1, 10000));
    const std::vector<HostEvent> events = EventsFrom(0, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].What, HostEvent::Arrived);
    EXPECT_EQ(events[0].Name, "");
    EXPECT_EQ(Object->Media->CheckService(events[0].DeviceId, 1), S_OK);
    EXPECT_EQ(Object->Media->CheckService(events[0].DeviceId, 3), S_OK);

    // Asked again while it stays: the passes the back-off brings go on, and each request is
    // given up at its limit again; nothing else changes for the host.
    const int passes = Media->Counted(&CDiscoveryMedia::Passes);
    ASSERT_TRUE(Media->WaitFor(&CDiscoveryMedia::Passes, passes + 2));
    ASSERT_TRUE(sim::WaitPendingRequests(phone, 0, sim::RequestKind::Control, 1, 10000));
    EXPECT_EQ(Host.Events().size(), 1u);
}

TEST_F(PhoneDiscovery, APhoneWithoutObexInterfaceIsNotReported) {
    ExpectLog(NoConfigurationLine);
    ExpectLog("hr=0x80004005 detail=900");
    Start();
    sim::PlugPhone(Phone(0x00AB, {PhoneInterface(GUID_PHONE_INTERFACE, 0, u"SYNCML-SYNC"),
                                  PhoneInterface(GUID_PHONE_INTERFACE, 1, u"SYNCML-DM")}));
    ASSERT_TRUE(WaitUntil([&] { return Log.Count("hr=0x80004005 detail=900") >= 1; }))
        << "the name query cannot open an ObexPath";
    ASSERT_TRUE(Media->WaitFor(&CDiscoveryMedia::Scans, 1));
    EXPECT_TRUE(Host.Events().empty());
}

// Stopping the media ends a wait for the driver at once, whatever its own limit: under this
// clock the name request's limit is 5000 s and the preparation's 60 000 s, so a stop that
// waited for either would not return.
class StopDuringDriverWait : public DiscoveryTest {
protected:
    void SetUp() override {
        DiscoveryTest::SetUp();
        winapi::SetTimeScale(1000.0);
    }
};

TEST_F(StopDuringDriverWait, StopEndsANameRequestThatNeverCompletes) {
    Start();
    sim::PhoneSpec layout = FivePartPhone();
    layout.Interfaces[0].Answers[IOCTL_USBPHONE_GET_DEVICE_INFO] = sim::Answer::Never();
    // On this clock a start gap lasts 30 s: all at once.
    const sim::PhoneId phone = sim::PlugPhone(AllAtOnce(layout));
    ASSERT_TRUE(sim::WaitPendingRequests(phone, 0, sim::RequestKind::Control, 1, 10000));
    EXPECT_EQ(Object->Media->Uninitialize(), S_OK);
    EXPECT_FALSE(Media->IsRunning());
    EXPECT_EQ(sim::PendingRequests(phone, 0, sim::RequestKind::Control), 0u);
    EXPECT_EQ(sim::OpenFiles(phone, 0), 0u);
    EXPECT_TRUE(Host.Events().empty());
}

TEST_F(StopDuringDriverWait, StopEndsAPreparationTheDriverNeverSignals) {
    Start();
    sim::PhoneSpec layout = FivePartPhone();
    layout.Preparation = sim::Answer::Never();
    // On this clock a start gap lasts 30 s: all at once.
    const sim::PhoneId phone = sim::PlugPhone(AllAtOnce(layout));
    // The preparation request completed and the module waits on its event.
    ASSERT_TRUE(WaitUntil([&] { return sim::OpenFiles(phone, 0) == 1; }));
    EXPECT_EQ(Object->Media->Uninitialize(), S_OK);
    EXPECT_EQ(sim::OpenFiles(phone, 0), 0u);
    EXPECT_TRUE(Host.Events().empty());
}

TEST_F(StopDuringDriverWait, StopEndsAPreparationRequestTheDriverNeverTakes) {
    Start();
    sim::PhoneSpec layout = FivePartPhone();
    layout.Interfaces[0].Answers[IOCTL_USBPHONE_REGISTER_EVENT] = sim::Answer::Never();
    // On this clock a start gap lasts 30 s: all at once.
    const sim::PhoneId phone = sim::PlugPhone(AllAtOnce(layout));
    ASSERT_TRUE(sim::WaitPendingRequests(phone, 0, sim::RequestKind::Control, 1, 10000));
    EXPECT_EQ(Object->Media->Uninitialize(), S_OK);
    EXPECT_EQ(sim::PendingRequests(phone, 0, sim::RequestKind::Control), 0u);
    EXPECT_EQ(sim::OpenFiles(phone, 0), 0u);
}

}  // namespace
}  // namespace discovery_test
