// The USB connection on the simulated machine, through a stream bound by hand: which
// interface each service opens, open failures with their details, the reader thread,
// writes, and what unplugging and closing do to requests in flight.
#include <thread>


#include "tests/streams/StreamTestSupport.h"

namespace stream_test {
namespace {

TEST_F(StreamTest, EachServiceOpensItsInterface) {
    struct Case {
        DWORD Service;
        bool IdentifiedByQuery;
        bool ObexEmpty;
        std::size_t Opened;  // InterfaceCount: MM_E_NO_SERVICE, nothing opened
    };
    for (const Case c : {Case{0, true, false, Service0Interface},
                         Case{0, false, false, InterfaceCount}, Case{1, true, false, ObexInterface},
                         Case{2, true, false, ObexInterface},
                         Case{1, true, true, SecondObexInterface},
                         Case{2, true, true, SecondObexInterface}, Case{3, true, false, SyncInterface},
                         Case{4, true, false, DmInterface}, Case{5, true, false, Service5Interface},
                         Case{128, false, false, Service128Interface},
                         Case{6, true, false, InterfaceCount}, Case{7, true, false, InterfaceCount},
                         Case{255, true, false, InterfaceCount}}) {
        SCOPED_TRACE(testing::Message() << "service " << c.Service << " query "
                                        << c.IdentifiedByQuery << " obex empty " << c.ObexEmpty);
        DEVICE_DESCRIPTION description = Description;
        description.IdentifiedByQuery = c.IdentifiedByQuery;
        if (c.ObexEmpty) description.ObexPath.clear();
        HRESULT result = S_OK;
        IDataStreamMM* stream = OpenDirect(c.Service, description, &result);
        if (c.Opened == InterfaceCount) {
            EXPECT_EQ(result, MM_E_NO_SERVICE);
            EXPECT_EQ(stream, nullptr);
            EXPECT_EQ(sim::OpenDeviceFiles(), 0u);
            continue;
        }
        ASSERT_EQ(result, S_OK);
        EXPECT_EQ(sim::OpenFiles(Phone, c.Opened), 1u);
        EXPECT_EQ(sim::OpenDeviceFiles(), 1u);
        MM_STREAM_INFO info{};
        EXPECT_EQ(stream->GetInfo(&info), S_OK);
        EXPECT_EQ(info.Service, c.Service);
        EXPECT_EQ(stream->Release(), 0u);
    }
    ExpectLog(LogPair(MM_E_NO_SERVICE, 0));
}

TEST_F(StreamTest, OpenFailuresCarryTheirDetail) {
    sim::SetOpenError(Phone, ObexInterface, ERROR_ACCESS_DENIED);
    HRESULT result = S_OK;
    EXPECT_EQ(OpenDirect(1, &result), nullptr);
    EXPECT_EQ(result, MM_E_OPEN_FAILED);
    EXPECT_EQ(Log.Count(LogPair(MM_E_OPEN_FAILED, 1001)), 1);
    ExpectLog(LogPair(MM_E_OPEN_FAILED, 1001));
}

TEST_F(StreamTest, SecondOpenOfAnOpenConnectionFailsAndTheFirstKeepsWorking) {
    StreamHost host;
    auto* object = new CCoDSMM();
    IDataStreamMM* stream = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IDataStreamMM, reinterpret_cast<void**>(&stream)), S_OK);
    CDevice device;
    device.SetDescription(Description);
    ASSERT_EQ(object->BindDevice(&device), S_OK);
    ASSERT_EQ(object->ApplyDescription(Description, 1), S_OK);
    EXPECT_EQ(object->Open(), MM_E_ALREADY_OPEN);
    EXPECT_EQ(Log.Count(LogPair(MM_E_ALREADY_OPEN, 0)), 0) << "not logged";
    ASSERT_EQ(stream->Advise(&host), S_OK);
    const Bytes packet = Obex(0x80, 7);
    sim::PhoneSend(Phone, ObexInterface, packet);
    ASSERT_TRUE(host.WaitFrames(1));
    EXPECT_EQ(host.TakenFrames()[0], packet);
    EXPECT_EQ(stream->Close(), S_OK);
    EXPECT_EQ(stream->Release(), 0u);
}

TEST_F(StreamTest, BytesBothWaysAndEmptyReadsAreRetried) {
    winapi::SetTimeScale(0.01);  // the reader's 100 ms pause after an empty read
    StreamHost host;
    IDataStreamMM* stream = OpenDirect(3);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Advise(&host), S_OK);
    const Bytes first = Obex(0x02, 300);
    const Bytes second = Obex(0xA0, 3);
    sim::PhoneSend(Phone, SyncInterface, Bytes(first.begin(), first.begin() + 100));
    sim::PhoneSend(Phone, SyncInterface, Bytes());
    sim::PhoneSend(Phone, SyncInterface, Bytes(first.begin() + 100, first.end()));
    sim::PhoneSend(Phone, SyncInterface, second);
    ASSERT_TRUE(host.WaitFrames(2));
    EXPECT_EQ(host.TakenFrames(), (std::vector<Bytes>{first, second}));
    const Bytes out = Obex(0x83, 40);
    EXPECT_EQ(stream->Send(static_cast<DWORD>(out.size()), out.data()), S_OK);
    EXPECT_EQ(sim::PhoneReceive(Phone, SyncInterface), out);
    EXPECT_EQ(stream->Close(), S_OK);
    EXPECT_EQ(stream->Release(), 0u);
}

// A read that completes at once still signals its event; the reader must not mistake that
// signal for the next read and start a second one on the same request.
TEST_F(StreamTest, OneReadInFlightAtATime) {
    StreamHost host;
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Advise(&host), S_OK);
    const Bytes packet = Obex(0x80, 3);
    for (int i = 0; i < 50; ++i) sim::PhoneSend(Phone, ObexInterface, packet);
    ASSERT_TRUE(host.WaitFrames(50));
    ASSERT_TRUE(WaitReading(ObexInterface));
    EXPECT_EQ(sim::PendingRequests(Phone, ObexInterface, sim::RequestKind::Read), 1u);
    EXPECT_EQ(stream->Close(), S_OK);
    EXPECT_EQ(sim::PendingRequests(Phone, ObexInterface, sim::RequestKind::Read), 0u);
    EXPECT_EQ(stream->Release(), 0u);
}

TEST_F(StreamTest, UnplugDuringAPendingReadReportsTheLoss) {
    StreamHost host;
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Advise(&host), S_OK);
    ASSERT_TRUE(WaitReading(ObexInterface));
    sim::UnplugPhone(Phone);
    ASSERT_TRUE(host.WaitLost());
    // The failed read and the removal event both see it; the host hears it once.
    EXPECT_EQ(stream->Close(), S_OK);
    EXPECT_EQ(host.LostCount(), 1);
    EXPECT_EQ(stream->Release(), 0u);
    EXPECT_EQ(host.CallsWithoutReference(), 0);
}

TEST_F(StreamTest, UnplugDuringAPendingWriteFailsTheWrite) {
    sim::SetWriteAnswer(Phone, ObexInterface, sim::Answer::Never());
    StreamHost host;
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Advise(&host), S_OK);
    HRESULT sent = S_OK;
    std::thread writer([&] {
        const Bytes out = Obex(0x82, 9);
        sent = stream->Send(static_cast<DWORD>(out.size()), out.data());
    });
    ASSERT_TRUE(sim::WaitPendingRequests(Phone, ObexInterface, sim::RequestKind::Write, 1, 10000));
    sim::UnplugPhone(Phone);
    writer.join();
    EXPECT_EQ(sent, MM_E_WRITE_FAILED);
    ASSERT_TRUE(host.WaitLost());
    const Bytes out{0x80, 0x00, 0x03};
    EXPECT_EQ(stream->Send(3, out.data()), MM_E_WRITE_FAILED);
    EXPECT_EQ(stream->Close(), S_OK);
    EXPECT_EQ(stream->Release(), 0u);
    ExpectLog(LogPair(MM_E_WRITE_FAILED, 3001));
    ExpectLog(LogPair(MM_E_WRITE_FAILED, 0));
}

TEST_F(StreamTest, CloseReleasesAPendingWrite) {
    sim::SetWriteAnswer(Phone, ObexInterface, sim::Answer::Never());
    StreamHost host;
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Advise(&host), S_OK);
    HRESULT sent = S_OK;
    std::thread writer([&] {
        const Bytes out = Obex(0x82, 9);
        sent = stream->Send(static_cast<DWORD>(out.size()), out.data());
    });
    ASSERT_TRUE(sim::WaitPendingRequests(Phone, ObexInterface, sim::RequestKind::Write, 1, 10000));
    EXPECT_EQ(stream->Close(), S_OK);
    writer.join();
    // The bytes never reached the phone: reported as a failed write, not as written.
    EXPECT_EQ(sent, MM_E_WRITE_FAILED);
    EXPECT_EQ(sim::PendingRequests(Phone, ObexInterface, sim::RequestKind::Write), 0u);
    EXPECT_EQ(host.LostCount(), 0);
    EXPECT_EQ(stream->Release(), 0u);
    ExpectLog(LogPair(MM_E_WRITE_FAILED, 3001));
}

TEST_F(StreamTest, ConcurrentSendsDoNotShareTheRequest) {
    sim::SetWriteAnswer(Phone, ObexInterface, sim::Answer::After(5));
    StreamHost host;
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Advise(&host), S_OK);
    constexpr int Writers = 4, Rounds = 10;
    std::vector<std::thread> writers;
    std::vector<HRESULT> results(Writers * Rounds, E_FAIL);
    for (int w = 0; w < Writers; ++w) {
        writers.emplace_back([&, w] {
            const Bytes out(100, static_cast<BYTE>('a' + w));
            for (int r = 0; r < Rounds; ++r) {
                results[w * Rounds + r] = stream->Send(static_cast<DWORD>(out.size()), out.data());
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    for (HRESULT result : results) EXPECT_EQ(result, S_OK);
    const Bytes received = sim::PhoneReceive(Phone, ObexInterface);
    ASSERT_EQ(received.size(), std::size_t{Writers * Rounds * 100});
    for (std::size_t at = 0; at < received.size(); at += 100) {
        EXPECT_EQ(std::count(received.begin() + at, received.begin() + at + 100, received[at]), 100)
            << "writes interleaved at " << at;
    }
    EXPECT_EQ(stream->Close(), S_OK);
    EXPECT_EQ(stream->Release(), 0u);
}

// A driver that holds the removal registration pending: the reader cancels and
// drains it before its request block and event go.
TEST_F(StreamTest, PendingRemovalRegistrationIsCancelledByItsThread) {
    sim::SetRequestAnswer(Phone, ObexInterface, IOCTL_USBPHONE_REGISTER_REMOVAL_EVENT,
                          sim::Answer::Never());
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(
        sim::WaitPendingRequests(Phone, ObexInterface, sim::RequestKind::Control, 1, 10000));
    EXPECT_EQ(stream->Release(), 0u);
    EXPECT_EQ(sim::PendingRequests(Phone, ObexInterface, sim::RequestKind::Control), 0u);
}

TEST_F(StreamTest, RemovalEventReportsTheLossAndClosesTheFile) {
    // Unplugging fails the pending read and signals the removal event the reader
    // handed the driver; the host hears of it once.
    StreamHost host;
    IDataStreamMM* stream = OpenDirect(4);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Advise(&host), S_OK);
    ASSERT_TRUE(WaitReading(DmInterface));
    ASSERT_TRUE(WaitRemovalWatched());
    sim::UnplugPhone(Phone);
    ASSERT_TRUE(host.WaitLost());
    const Bytes out{0x80, 0x00, 0x03};
    // Written after the loss: the file counts as closed, or the driver refuses the write.
    EXPECT_EQ(stream->Send(3, out.data()), MM_E_WRITE_FAILED);
    EXPECT_EQ(stream->Close(), S_OK);
    MM_STREAM_INFO info{};
    EXPECT_EQ(stream->GetInfo(&info), S_OK);
    EXPECT_EQ(info.Service, 255u);
    EXPECT_EQ(stream->Release(), 0u);
    ExpectLog(LogPair(MM_E_WRITE_FAILED, 0));
    ExpectLog(LogPair(MM_E_WRITE_FAILED, 3001));
}

// A notification that does not return within the stop limit: Close gives up waiting, and
// the thread, once the host lets it go, neither reaches the released callback nor runs on
// freed memory (it frees the stream itself).
TEST_F(StreamTest, ThreadOutlivingItsStopLimitKeepsTheStreamAlive) {
    StreamHost host;
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Advise(&host), S_OK);
    Signal entered, release;
    host.OnData = [&](DWORD, const BYTE*) {
        entered.Set();
        release.Wait();
    };
    const Bytes packet = Obex(0x80, 3);
    sim::PhoneSend(Phone, ObexInterface, Obex(0x80, 3));
    sim::PhoneSend(Phone, ObexInterface, Bytes{0x80, 0x00, 0x03, 0x80, 0x00, 0x03});
    ASSERT_TRUE(entered.Wait());
    winapi::SetTimeScale(0.001);  // the 5000 ms stop limit passes in 5 ms
    EXPECT_EQ(stream->Close(), S_OK);
    ExpectLog(CNotificationGate::CloseOutwaitedText);
    EXPECT_EQ(stream->Release(), 0u);
    winapi::SetTimeScale(1.0);
    host.OnData = nullptr;
    release.Set();
    // The reader frees the stream when it leaves; the fixture checks that nothing is left.
    for (int i = 0; i < 1000 && sim::OpenDeviceFiles() != 0; ++i) Sleep(5);
    EXPECT_EQ(sim::OpenDeviceFiles(), 0u);
    for (int i = 0; i < 1000 && sim::Handles() != HandlesBefore(); ++i) Sleep(5);
    EXPECT_EQ(host.TakenFrames().size(), 1u);
    EXPECT_EQ(host.CallsWithoutReference(), 0);
    EXPECT_EQ(host.ReferenceCount(), 0);
}

}  // namespace
}  // namespace stream_test
