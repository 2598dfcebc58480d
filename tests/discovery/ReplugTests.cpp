// Phones that leave and come back while the monitor is busy, phones of one model, and a
// driver that never prepares: what the host sees must match what is plugged. A request that
// the driver never answers holds a pass for as long as the test needs; unplugging that
// request's phone lets the pass go on.
#include <algorithm>
#include <string>

#include "tests/discovery/DiscoveryTestSupport.h"

namespace discovery_test {
namespace {

constexpr HRESULT DeviceNotFound = static_cast<HRESULT>(0x80043604);
constexpr HRESULT NoService = static_cast<HRESULT>(0x80043607);
// An interface that cannot be opened, and a name query without its OBEX interface.
const std::string FailedOpenLine = "hr=0x80004005 detail=0";
const std::string FailedNameOpenLine = "hr=0x80004005 detail=900";

// A phone of another model whose only interface never answers its service-name request:
// while the pass waits for it, the test changes the machine.
sim::PhoneSpec HoldingPhone() {
    sim::PhoneSpec phone =
        Phone(0x0F00, {PhoneInterface(GUID_PHONE_INTERFACE, 0, u"OBEX File Transfer")});
    phone.Interfaces[0].Answers[IOCTL_USBPHONE_GET_SERVICE_NAME] = sim::Answer::Never();
    return phone;
}

// The time scale is 1: a request limit lasts 5 s, so nothing runs out while a test holds a
// pass; every hold is ended by an unplug.
class Replug : public DiscoveryTest {
protected:
    void SetUp() override {
        DiscoveryTest::SetUp();
        winapi::SetTimeScale(1.0);
        ExpectLog(NoConfigurationLine);
        ExpectLog(FailedOpenLine);
        ExpectLog(FailedNameOpenLine);
    }
    // Waits until the pass has reached the holding phone's request.
    static void WaitForHold(sim::PhoneId holder) {
        ASSERT_TRUE(sim::WaitPendingRequests(holder, 0, sim::RequestKind::Control, 1, 10000));
    }
    // Runs one more pass and waits for it: afterwards nothing is left to report.
    void Settle() {
        const int passes = Media->Counted(&CDiscoveryMedia::Passes);
        RequestPass();
        ASSERT_TRUE(Media->WaitFor(&CDiscoveryMedia::Passes, passes + 1));
    }
    std::string ObexPathOf(WORD id) {
        const std::optional<DEVICE_DESCRIPTION> description = Media->DescriptionOf(id);
        return description ? description->ObexPath : std::string();
    }
};

// Unplugged and plugged back while a pass probes it: the probes of the first instance fail,
// the later ones reach the second through the same paths. The pass reports nothing it
// gathered across the gap; the next one probes the phone afresh.
TEST_F(Replug, APhonePluggedBackDuringItsProbesArrivesOnceWithEveryService) {
    sim::PhoneSpec layout = Phone(0x00AB, {PhoneInterface(GUID_PHONE_INTERFACE, 0, u"OBEX File Transfer"),
                                           PhoneInterface(GUID_PHONE_INTERFACE, 1, u"SYNCML-SYNC"),
                                           PhoneInterface(GUID_PHONE_INTERFACE, 2, u"SYNCML-DM")});
    sim::PhoneSpec first = layout;
    first.Interfaces[1].Answers[IOCTL_USBPHONE_GET_SERVICE_NAME] = sim::Answer::Never();
    // Both are staged by the first pass, the phone's interfaces before the holder's.
    const sim::PhoneId phone = sim::PlugPhone(first);
    const sim::PhoneId holder = sim::PlugPhone(HoldingPhone());
    ASSERT_EQ(Object->Media->Initialize(&Host), S_OK);

    // Away while its second interface is asked; its third is then asked in vain.
    ASSERT_TRUE(sim::WaitPendingRequests(phone, 1, sim::RequestKind::Control, 1, 10000));
    sim::UnplugPhone(phone);
    WaitForHold(holder);
    // Back before the pass reads the other classes and the name through the same paths; whole
    // at once, as the change cuts the pass and the next one would list it while it starts.
    sim::PlugPhone(AllAtOnce(layout));
    sim::UnplugPhone(holder);

    const std::vector<HostEvent> events = EventsFrom(0, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].What, HostEvent::Arrived);
    Settle();
    EXPECT_EQ(Host.Events().size(), 1u) << "one arrival, and no removal";
    for (DWORD service : {1u, 3u, 4u}) {
        EXPECT_EQ(Object->Media->CheckService(events[0].DeviceId, service), S_OK) << service;
    }
}

// A listed phone replaced, while the monitor is busy, by one with the same Key and other
// interfaces: the host sees the first leave and the second arrive with its own services.
TEST_F(Replug, AListedPhoneReplacedWhileThePassIsBusyLeavesAndTheNewOneArrives) {
    Start();
    // One event per phone step: about the replacement, not the start.
    const sim::PhoneId phone = sim::PlugPhone(
        AllAtOnce(Phone(0x00AB, {PhoneInterface(GUID_PHONE_INTERFACE, 0, u"OBEX File Transfer"),
                                 PhoneInterface(GUID_PHONE_INTERFACE, 1, u"SYNCML-DM")})));
    const WORD first = EventsFrom(0, 1).at(0).DeviceId;
    EXPECT_EQ(Object->Media->CheckService(first, 3), NoService);

    const sim::PhoneId holder = sim::PlugPhone(HoldingPhone());
    WaitForHold(holder);
    sim::UnplugPhone(phone);
    // Whole at once: the change cuts the pass, and the next would list it while it starts.
    sim::PlugPhone(AllAtOnce(
        Phone(0x00AB, {PhoneInterface(GUID_PHONE_INTERFACE, 0, u"OBEX File Transfer"),
                       PhoneInterface(GUID_PHONE_INTERFACE, 1, u"SYNCML-SYNC"),
                       PhoneInterface(GUID_PHONE_INTERFACE, 2, u"SYNCML-DM")})));
    sim::UnplugPhone(holder);

    const std::vector<HostEvent> events = EventsFrom(1, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].What, HostEvent::Removed);
    EXPECT_EQ(events[0].DeviceId, first);
    EXPECT_EQ(events[1].What, HostEvent::Arrived);
    const WORD second = events[1].DeviceId;
    EXPECT_NE(second, first);
    EXPECT_EQ(Object->Media->CheckService(first, 1), DeviceNotFound);
    EXPECT_EQ(Object->Media->CheckService(second, 3), S_OK) << "the new interface is offered";
    const std::optional<DEVICE_DESCRIPTION> description = Media->DescriptionOf(second);
    ASSERT_TRUE(description.has_value());
    EXPECT_NE(description->DmPath.find("mi_02"), std::string::npos)
        << "the service is opened where the new phone has it";
}

// Two phones of one model share a Key: one is listed for both. The other one leaving changes
// nothing; the listed one leaving takes its record along, and the other is then reported.
TEST_F(Replug, OfTwoPhonesOfOneModelTheListedOneLeavesAndTheOtherArrives) {
    Start();
    sim::PhoneSpec a = Phone(0x00AB, {PhoneInterface(GUID_PHONE_INTERFACE, 0, u"OBEX File Transfer"),
                                      PhoneInterface(GUID_PHONE_INTERFACE, 1, u"SYNCML-DM")});
    a.ParentInstance = "5&ABC&0&1";
    a.ParentIdPrefix = "6&AAAA&1";
    for (auto& layout : a.Interfaces) layout.DeviceName = u"Phone A";
    sim::PhoneSpec b = Phone(0x00AB, {PhoneInterface(GUID_PHONE_INTERFACE, 0, u"OBEX File Transfer"),
                                      PhoneInterface(GUID_PHONE_INTERFACE, 1, u"SYNCML-SYNC")});
    b.ParentInstance = "5&ABC&0&2";
    b.ParentIdPrefix = "6&BBBB&2";
    for (auto& layout : b.Interfaces) layout.DeviceName = u"Phone B";
    // One event per phone step: about which phone is listed, not the start.
    a = AllAtOnce(a);
    b = AllAtOnce(b);

    const sim::PhoneId phoneA = sim::PlugPhone(a);
    const WORD listed = EventsFrom(0, 1).at(0).DeviceId;
    const sim::PhoneId phoneB = sim::PlugPhone(b);
    Settle();
    sim::UnplugPhone(phoneB);
    Settle();
    sim::PlugPhone(b);
    Settle();
    ASSERT_EQ(Host.Events().size(), 1u) << "the unlisted phone's comings and goings show nothing";

    // The unplug takes the interfaces one after the other: a pass between them may show the
    // listed phone without the service it lost before it is removed.
    sim::UnplugPhone(phoneA);
    const auto arrived = [&] {
        const std::vector<HostEvent> all = Host.Events();
        return std::find_if(all.begin() + 1, all.end(), [](const HostEvent& event) {
                   return event.What == HostEvent::Arrived;
               }) != all.end();
    };
    ASSERT_TRUE(WaitUntil(arrived)) << "the other phone of the model is never reported";
    const std::vector<HostEvent> all = Host.Events();
    const std::vector<HostEvent> events(all.begin() + 1, all.end());
    ASSERT_GE(events.size(), 2u);
    const HostEvent& removed = events[events.size() - 2];
    const HostEvent& next = events.back();
    for (std::size_t i = 0; i + 2 < events.size(); ++i) {
        EXPECT_EQ(events[i].What, HostEvent::Changed) << "event " << i;
        EXPECT_EQ(events[i].DeviceId, listed) << "event " << i;
    }
    EXPECT_EQ(removed.What, HostEvent::Removed);
    EXPECT_EQ(removed.DeviceId, listed);
    EXPECT_EQ(next.What, HostEvent::Arrived);
    EXPECT_EQ(next.Name, "Phone B");
    EXPECT_EQ(Object->Media->CheckService(next.DeviceId, 3), S_OK);
    EXPECT_NE(ObexPathOf(next.DeviceId).find("6&bbbb&2"), std::string::npos);
}

// A driver that never signals its preparation costs one limit, once: a phone plugged later
// is not held up by it again. (The first phone's name is refused, so every pass stages it.)
TEST_F(Replug, APreparationThatRanOutIsNotWaitedForAgainWhileThePhoneStaysPlugged) {
    winapi::SetTimeScale(0.01);  // the first wait: 600 ms
    sim::PhoneSpec unprepared =
        Phone(0x00AB, {PhoneInterface(GUID_PHONE_INTERFACE, 0, u"OBEX File Transfer")});
    unprepared.Preparation = sim::Answer::Never();
    unprepared.Interfaces[0].Answers[IOCTL_USBPHONE_GET_DEVICE_INFO] =
        sim::Answer::Fail(ERROR_GEN_FAILURE);
    // One report per phone: about the preparation's limit, not the start.
    sim::PlugPhone(AllAtOnce(unprepared));
    Start();
    EXPECT_TRUE(Host.Events().empty());

    // From here a preparation wait lasts 60 s, far beyond the test's own limit.
    winapi::SetTimeScale(1.0);
    sim::PlugPhone(AllAtOnce(FivePartPhone(0x00AC)));
    const std::vector<HostEvent> events = EventsFrom(0, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].What, HostEvent::Arrived);
    EXPECT_EQ(Object->Media->CheckService(events[0].DeviceId, 4), S_OK);
}

}  // namespace
}  // namespace discovery_test
