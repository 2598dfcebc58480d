// Streams as the host opens them: OpenStream of the media on phones that discovery found,
// each service, the failures of the open, exclusive interfaces, and the media's stop.
#include <future>

#include "tests/discovery/DiscoveryTestSupport.h"
#include "tests/streams/StreamTestSupport.h"

namespace stream_test {
namespace {

using discovery_test::PhoneInterface;
using media_test::HostEvent;

// Phone A names every main interface, so its service-0 class interface is filed for 128.
enum : std::size_t {
    AObex, ASync, ADm, AClient, ASecondObex, AEscape, AService5, ACount
};
sim::PhoneSpec NamedPhone() {
    return discovery_test::Phone(
        0x00A1, {PhoneInterface(GUID_PHONE_INTERFACE, 0, u"OBEX File Transfer"),
                 PhoneInterface(GUID_PHONE_INTERFACE, 1, u"SYNCML-SYNC"),
                 PhoneInterface(GUID_PHONE_INTERFACE, 2, u"SYNCML-DM"),
                 PhoneInterface(GUID_PHONE_INTERFACE, 3, u"SYNCML-SYNC-CLIENT-INIT"),
                 PhoneInterface(GUID_PHONE_INTERFACE, 4, u"Kelvaro Services"),
                 PhoneInterface(GUID_PHONE_SERVICE0_INTERFACE, 5, std::nullopt),
                 PhoneInterface(GUID_PHONE_SERVICE5_INTERFACE, 6, std::nullopt)});
}
// Phone B's last main interface has no name, so the phone counts as identified by query
// and its service-0 class interface is filed for service 0.
enum : std::size_t { BObex, BUnnamed, BEscape };
sim::PhoneSpec QueriedPhone() {
    return discovery_test::Phone(
        0x00B2, {PhoneInterface(GUID_PHONE_INTERFACE, 0, u"OBEX File Transfer"),
                 PhoneInterface(GUID_PHONE_INTERFACE, 1, std::nullopt),
                 PhoneInterface(GUID_PHONE_SERVICE0_INTERFACE, 2, std::nullopt)});
}

IDataStreamMM* const Untouched = reinterpret_cast<IDataStreamMM*>(0x5A5A5A50);

class OpenStreamTest : public discovery_test::DiscoveryTest {
protected:
    void SetUp() override {
        DiscoveryTest::SetUp();
        ExpectLog(discovery_test::NoConfigurationLine);  // the scan after a plug
    }
    // As the discovery fixture's, but a stream closed on its own thread goes only when that
    // thread ends: the thread, its file and its handles are waited for once the media is gone.
    void TearDown() override {
        if (Media->IsRunning()) {
            EXPECT_EQ(Object->Media->Uninitialize(), S_OK);
        }
        Object.reset();
        media_test::MediaTest::TearDown();
    }
    // Plugs the phones, starts the media and returns their device ids in plugging order.
    std::vector<WORD> StartWith(const std::vector<sim::PhoneSpec>& phones) {
        for (const sim::PhoneSpec& phone : phones) Phones.push_back(sim::PlugPhone(phone));
        Start();
        std::vector<WORD> ids;
        for (const HostEvent& event : EventsFrom(0, phones.size())) ids.push_back(event.DeviceId);
        return ids;
    }
    IDataStreamMM* Open(DWORD device, DWORD service, HRESULT expected = S_OK) {
        IDataStreamMM* stream = Untouched;
        EXPECT_EQ(Object->Media->OpenStream(device, service, &stream), expected);
        return stream;
    }

    std::vector<sim::PhoneId> Phones;
};

TEST_F(OpenStreamTest, EachServiceOpensTheInterfaceDiscoveryFiledForIt) {
    const std::vector<WORD> ids = StartWith({NamedPhone(), QueriedPhone()});
    ASSERT_EQ(ids.size(), 2u);
    struct Case {
        std::size_t Phone;
        DWORD Service;
        std::size_t Interface;  // SIZE_MAX: MM_E_NO_SERVICE
    };
    constexpr std::size_t None = SIZE_MAX;
    for (const Case c : {Case{0, 1, AObex}, Case{0, 2, AObex}, Case{0, 3, ASync},
                         Case{0, 4, ADm}, Case{0, 5, AService5}, Case{0, 128, AEscape},
                         Case{0, 0, None}, Case{0, 7, None}, Case{1, 0, BEscape},
                         Case{1, 1, BObex}, Case{1, 3, BUnnamed}, Case{1, 4, None},
                         Case{1, 128, None}}) {
        SCOPED_TRACE(testing::Message() << "phone " << c.Phone << " service " << c.Service);
        if (c.Interface == None) {
            EXPECT_EQ(Open(ids[c.Phone], c.Service, MM_E_NO_SERVICE), nullptr);
            EXPECT_EQ(sim::OpenDeviceFiles(), 0u);
            continue;
        }
        IDataStreamMM* stream = Open(ids[c.Phone] | 0xABCD0000u, c.Service);  // low 16 bits count
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(sim::OpenFiles(Phones[c.Phone], c.Interface), 1u);
        MM_STREAM_INFO info{};
        ASSERT_EQ(stream->GetInfo(&info), S_OK);
        EXPECT_EQ(info.Service, c.Service);
        EXPECT_EQ(info.DeviceId, ids[c.Phone]);
        // The stream is open and the caller's reference is the only one.
        EXPECT_EQ(stream->Release(), 0u);
        EXPECT_EQ(sim::OpenDeviceFiles(), 0u);
    }
    ExpectLog(LogPair(MM_E_NO_SERVICE, 0));
}

// A listed phone whose name never answers is asked again in later passes, through the
// interface its streams use. The host's open (of that phone or another) or its stop does not
// wait for such a round: it cuts it at once, the probe's file closed first. On a clock a
// thousand times slow the round would outlast the test's wait by far.
enum class HostCall { OpenTheSilentPhone, OpenAnotherPhone, Uninitialize };
class OpenTurn : public OpenStreamTest, public ::testing::WithParamInterface<HostCall> {};

TEST_P(OpenTurn, AHostsOpenOrStopCutsTheRoundOfAListedPhonesSilentName) {
    const HostCall call = GetParam();
    winapi::SetTimeScale(0.01);
    sim::PhoneSpec silent = discovery_test::AllAtOnce(NamedPhone());
    silent.Interfaces[AObex].Answers[IOCTL_USBPHONE_GET_DEVICE_INFO] = sim::Answer::Never();
    // Listed without its name once the first request ran into its limit.
    const std::vector<WORD> ids = StartWith({silent, discovery_test::AllAtOnce(QueriedPhone())});
    ASSERT_EQ(ids.size(), 2u);
    winapi::SetTimeScale(1000.0);
    const std::size_t asked = sim::PendingRequests(Phones[0], AObex, sim::RequestKind::Control);
    // A phone plugged brings a pass, which asks the name again after the arrival.
    Phones.push_back(sim::PlugPhone(discovery_test::AllAtOnce(discovery_test::Phone(
        0x00C3, {PhoneInterface(GUID_PHONE_INTERFACE, 0, u"OBEX File Transfer")}))));
    ASSERT_TRUE(sim::WaitPendingRequests(Phones[0], AObex, sim::RequestKind::Control, asked + 1,
                                         10000));
    auto done = std::async(std::launch::async, [&] {
        if (call == HostCall::Uninitialize) return Object->Media->Uninitialize();
        IDataStreamMM* stream = nullptr;
        const HRESULT opened = Object->Media->OpenStream(
            ids[call == HostCall::OpenTheSilentPhone ? 0 : 1], 1, &stream);
        if (stream != nullptr) stream->Release();
        return opened;
    });
    const bool inTime = done.wait_for(media_test::WaitLimit) == std::future_status::ready;
    if (!inTime) sim::UnplugPhone(Phones[0]);  // ends the round, so that the test ends
    EXPECT_TRUE(inTime) << "the host's call waited for the silent phone's round";
    EXPECT_EQ(done.get(), S_OK);
    winapi::SetTimeScale(0.01);
}

INSTANTIATE_TEST_SUITE_P(HostCalls, OpenTurn,
                         ::testing::Values(HostCall::OpenTheSilentPhone,
                                           HostCall::OpenAnotherPhone, HostCall::Uninitialize));

TEST_F(OpenStreamTest, FailuresOfTheOpen) {
    IDataStreamMM* stream = Untouched;
    EXPECT_EQ(Object->Media->OpenStream(0x3001, 1, &stream), MM_E_NOT_INITIALIZED);
    EXPECT_EQ(stream, Untouched);
    discovery_test::DiscoveryTest::Configure("Modem", 0x2345, 0x0010, 0x0020);
    sim::DeviceSpec withClass;
    withClass.HardwareIds = {"USB\\VID_2345&PID_0015"};
    withClass.Location = "Port_#0001";
    withClass.SetupClass = sim::SetupClassUsb;
    sim::DeviceSpec withoutClass = withClass;
    withoutClass.HardwareIds = {"USB\\VID_2345&PID_0016"};
    withoutClass.Location = "Port_#0002";
    withoutClass.SetupClass = std::nullopt;
    sim::PlugDevice(withClass);
    sim::PlugDevice(withoutClass);
    Start();
    ASSERT_TRUE(Media->WaitFor(&discovery_test::CDiscoveryMedia::Scans, 1));
    const std::vector<HostEvent> events = EventsFrom(0, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].StatusFlags + events[1].StatusFlags, 3u) << "flags 1 and 2";
    EXPECT_EQ(Object->Media->OpenStream(events[0].DeviceId, 1, nullptr), MM_E_INVALIDARG);
    EXPECT_EQ(Open(0x3FFF, 1, MM_E_DEVICE_NOT_FOUND), Untouched);
    for (const HostEvent& event : events) {
        SCOPED_TRACE(event.StatusFlags);
        const int before = Log.Count(LogPair(MM_E_OPEN_FAILED, 0));
        (void)Open(event.DeviceId, 1, MM_E_OPEN_FAILED);
        EXPECT_EQ(Log.Count(LogPair(MM_E_OPEN_FAILED, 0)), before + 1);
    }
    EXPECT_EQ(sim::OpenDeviceFiles(), 0u);
    ExpectLog(LogPair(MM_E_OPEN_FAILED, 0));
}

// The driver's interfaces open without sharing: a second stream on an open service fails and
// leaves the first one working.
TEST_F(OpenStreamTest, AnOpenServiceIsExclusive) {
    const WORD id = StartWith({NamedPhone()})[0];
    IDataStreamMM* first = Open(id, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Open(id, 2, MM_E_OPEN_FAILED), nullptr);
    EXPECT_EQ(Log.Count(LogPair(MM_E_OPEN_FAILED, 1001)), 1);
    StreamHost host;
    ASSERT_EQ(first->Advise(&host), S_OK);
    const Bytes in = Obex(0xA0, 8);
    sim::PhoneSend(Phones[0], AObex, in);
    ASSERT_TRUE(host.WaitFrames(1));
    EXPECT_EQ(host.TakenFrames()[0], in);
    const Bytes out = Obex(0x80, 7);
    EXPECT_EQ(first->Send(static_cast<DWORD>(out.size()), out.data()), S_OK);
    EXPECT_EQ(sim::PhoneReceive(Phones[0], AObex), out);
    EXPECT_EQ(first->Close(), S_OK);
    EXPECT_EQ(first->Release(), 0u);
    ExpectLog(LogPair(MM_E_OPEN_FAILED, 1001));
}

// The media's stop tells every connection of the process, whichever media opened it: a
// stream bound by hand stands for one of another media object.
TEST_F(OpenStreamTest, UninitializeClosesTheStreamsOfEveryMedia) {
    const std::vector<WORD> ids = StartWith({NamedPhone(), QueriedPhone()});
    IDataStreamMM* opened = Open(ids[0], 3);
    ASSERT_NE(opened, nullptr);
    auto* other = new CCoDSMM();
    IDataStreamMM* bound = nullptr;
    ASSERT_EQ(other->QueryInterface(IID_IDataStreamMM, reinterpret_cast<void**>(&bound)), S_OK);
    const std::optional<DEVICE_DESCRIPTION> description = Media->DescriptionOf(ids[1]);
    ASSERT_TRUE(description.has_value());
    ASSERT_EQ(other->ApplyDescription(*description, 1), S_OK);
    StreamHost first, second;
    ASSERT_EQ(opened->Advise(&first), S_OK);
    ASSERT_EQ(bound->Advise(&second), S_OK);
    ASSERT_EQ(sim::OpenDeviceFiles(), 2u);
    EXPECT_EQ(Object->Media->Uninitialize(), S_OK);
    EXPECT_EQ(sim::OpenDeviceFiles(), 0u);
    for (IDataStreamMM* stream : {opened, bound}) {
        MM_STREAM_INFO info{};
        ASSERT_EQ(stream->GetInfo(&info), S_OK);
        EXPECT_EQ(info.Service, 255u);
    }
    EXPECT_EQ(first.LostCount(), 1);
    EXPECT_EQ(second.LostCount(), 1);
    EXPECT_EQ(opened->Release(), 0u);
    EXPECT_EQ(bound->Release(), 0u);
    EXPECT_EQ(first.ReferenceCount() + second.ReferenceCount(), 0);
}

// The host stops the media from inside a frame, on the stream's reader thread: the stream is
// closed and told of the loss there, and nothing waits for the thread it runs on (with the
// clock this slow such a wait would last for hours).
TEST_F(OpenStreamTest, UninitializeFromInsideAFrame) {
    const WORD id = StartWith({NamedPhone()})[0];
    IDataStreamMM* stream = Open(id, 1);
    ASSERT_NE(stream, nullptr);
    StreamHost host;
    ASSERT_EQ(stream->Advise(&host), S_OK);
    Signal stopped;
    HRESULT result = E_FAIL;
    host.OnData = [&](DWORD, const BYTE*) {
        result = Object->Media->Uninitialize();
        stopped.Set();
    };
    winapi::SetTimeScale(1000.0);
    sim::PhoneSend(Phones[0], AObex, Obex(0xA0, 3));
    ASSERT_TRUE(stopped.Wait());
    winapi::SetTimeScale(0.01);
    EXPECT_EQ(result, S_OK);
    EXPECT_EQ(host.LostCount(), 1);
    MM_STREAM_INFO info{};
    ASSERT_EQ(stream->GetInfo(&info), S_OK);
    EXPECT_EQ(info.Service, 255u);
    EXPECT_EQ(stream->Release(), 0u);
    // The reader thread lets go of the host only once its frame call has returned.
    EXPECT_TRUE(WaitUntil([&] { return host.ReferenceCount() == 0; }));
}

}  // namespace
}  // namespace stream_test
