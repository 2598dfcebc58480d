// Streams through the phone bus driver: frames both ways on each layout, a phone unplugged
// under a pending read, and requests the phone never answers.
#include "tests/wine_driver/DriverFixture.h"

#include <memory>

namespace {

constexpr HRESULT NoService = static_cast<HRESULT>(0x80043607);

// Main interfaces named for services 1 to 4, then one interface of each further class.
Phone StreamPhone() {
    Phone phone = NamedPhone({"OBEX File Transfer", "SYNCML-SYNC", "SYNCML-DM"});
    for (const DWORD phoneClass : {PHONEBUS_CLASS_SERVICE5, PHONEBUS_CLASS_SERVICE0}) {
        PhoneInterface face;
        face.Class = phoneClass;
        face.Number = static_cast<BYTE>(phone.Interfaces.size());
        face.Echo = true;
        phone.Interfaces.push_back(face);
    }
    return phone;
}

// One stream the host opened, with its sink; closed and released when it goes.
class COpenStream {
public:
    COpenStream(IMediaMM* media, DWORD device, DWORD service) {
        Result = media->OpenStream(device, service, &Stream);
        if (Stream != nullptr) {
            EXPECT_EQ(Stream->Advise(&Sink), S_OK);
        }
    }
    ~COpenStream() { Close(); }
    void Close() {
        if (Stream == nullptr) return;
        EXPECT_EQ(Stream->Close(), S_OK);
        Stream->Release();
        Stream = nullptr;
    }
    HRESULT Result = E_FAIL;
    IDataStreamMM* Stream = nullptr;
    CStreamSink Sink;
};

struct LayoutCase {
    DWORD Service;
    DWORD Child;  // the interface the service's path leads to
    Bytes Frame;
};

// Each frame the host sends reaches the phone whole and comes back as one frame; a frame the
// phone sends in two pieces arrives as one; closing cancels the read the module left pending.
TEST_F(DriverStage, EveryLayoutCarriesFramesBothWays) {
    const Bytes obex = {0x80, 0x00, 0x07, 0x10, 0x00, 0xFF, 0xFE};
    const Bytes escaped = {0x1B, 0x01, 0x02, 0x03, 0x00, 0x03, 'a', 'b', 'c'};
    const LayoutCase cases[] = {
        {1, 0, obex}, {3, 1, obex}, {4, 2, obex}, {5, 3, obex},
        // The service-0 class path of a phone whose interfaces all named themselves.
        {128, 4, escaped},
    };
    const HostEvent arrived = PlugAndWait(2, StreamPhone());
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE("service " + std::to_string(c.Service));
        COpenStream open(Host->Media(), arrived.DeviceId, c.Service);
        ASSERT_EQ(open.Result, S_OK);
        ASSERT_EQ(open.Stream->Send(static_cast<DWORD>(c.Frame.size()), c.Frame.data()), S_OK);
        ASSERT_TRUE(open.Sink.WaitFrames(1, StreamLimitMs));
        EXPECT_EQ(open.Sink.Frames()[0], c.Frame);
        EXPECT_EQ(Phones->Received(2, c.Child), c.Frame);

        const Bytes head(c.Frame.begin(), c.Frame.begin() + 4);
        const Bytes rest(c.Frame.begin() + 4, c.Frame.end());
        Phones->Send(2, c.Child, head);
        ASSERT_TRUE(Phones->WaitUntil(
            [&] { return Phones->CountsOf(2, c.Child).WaitingReads != 0; }, StreamLimitMs));
        Phones->Send(2, c.Child, rest);
        ASSERT_TRUE(open.Sink.WaitFrames(2, StreamLimitMs));
        EXPECT_EQ(open.Sink.Frames()[1], c.Frame);
        EXPECT_EQ(open.Sink.Frames().size(), 2u);

        open.Close();
        // Every read was answered or cancelled; none is left with the phone.
        EXPECT_TRUE(Phones->WaitUntil(
            [&] {
                const CPhoneProgram::Counts counts = Phones->CountsOf(2, c.Child);
                return counts.WaitingReads == 0 &&
                       counts.Reads == counts.AnsweredReads + counts.Cancelled;
            },
            StreamLimitMs))
            << "a read left pending by the closed stream was not cancelled";
        EXPECT_EQ(open.Sink.Losses(), 0u);
    }
    // Service 0 needs an interface that did not name itself.
    EXPECT_EQ(Host->Media()->CheckService(arrived.DeviceId, 0), NoService);
    UnplugAndWait(2, 5);
}

// The pending read fails and the removal event fires: the host hears of the loss once.
TEST_F(DriverStage, UnplugUnderAPendingReadLosesTheStreamOnce) {
    const HostEvent arrived = PlugAndWait(3, StreamPhone());
    COpenStream open(Host->Media(), arrived.DeviceId, 3);
    ASSERT_EQ(open.Result, S_OK);
    ASSERT_TRUE(Phones->WaitUntil([&] { return Phones->CountsOf(3, 1).WaitingReads != 0; },
                                  StreamLimitMs));
    EXPECT_EQ(Phones->Unplug(3), 0u);
    ASSERT_TRUE(open.Sink.WaitLoss(StreamLimitMs));
    // Close waits for both of the stream's threads: a second report would have come by then.
    open.Close();
    EXPECT_EQ(open.Sink.Losses(), 1u);
    EXPECT_TRUE(Host->WaitEvent(HostEvent::Removed, 0, ArrivalLimitMs, nullptr));
    WaitNodesRemoved(3, 5);
}

// The module gives up a service-name request after its limit and closes the interface: the
// driver ends the request, and the phone is reported without that service (the module asks
// again later, so more requests may be held and cancelled after the first).
TEST_F(DriverStage, ServiceNameNeverAnsweredIsCancelledAtItsLimit) {
    Phone phone = NamedPhone({"OBEX File Transfer", "SYNCML-SYNC"}, 0x00AC);
    phone.Serial = "SERIAL4";
    phone.Prefix = "6&44444444&0";
    phone.Interfaces[1].Unanswered = {IOCTL_USBPHONE_GET_SERVICE_NAME};
    const double plugged = NowMs();
    const HostEvent arrived = PlugAndWait(4, phone);
    // 5000 ms by the module's clock; Wine's timers are not early.
    EXPECT_GE(arrived.AtMs - plugged, 4900.0);
    EXPECT_EQ(Host->Media()->CheckService(arrived.DeviceId, 2), S_OK);
    EXPECT_EQ(Host->Media()->CheckService(arrived.DeviceId, 3), NoService);
    EXPECT_TRUE(Phones->WaitUntil(
        [&] {
            const CPhoneProgram::Counts counts = Phones->CountsOf(4, 1);
            return counts.Cancelled >= 1;
        },
        StreamLimitMs));
    UnplugAndWait(4, 2);
}

}  // namespace
