// One stream's life as hostile hosts drive it: notifications against a Close on another
// thread or a second Close, the loss as the last word of an open, a write the driver cut
// short, the removal event while the file is open, the interface free once Close returns,
// and loss reports that wait for a thread dropping another stream.
#include <atomic>
#include <thread>

#include "streams/Registries.h"
#include "tests/streams/StreamTestSupport.h"

namespace stream_test {
namespace {

constexpr auto InsideLimit = std::chrono::milliseconds(300);

Bytes Joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Two threads close the stream while the reader is inside a frame: neither Close returns
// before that call is over.
TEST_F(StreamTest, EveryCloseReturnsOnlyAfterTheNotificationsEnded) {
    StreamHost host;
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Advise(&host), S_OK);
    Signal inFrame, closeReturned;
    std::atomic<bool> returnedInside{false};
    host.OnData = [&](DWORD, const BYTE*) {
        inFrame.Set();
        if (closeReturned.WaitFor(InsideLimit)) returnedInside = true;
    };
    sim::PhoneSend(Phone, ObexInterface, Obex(0x80, 3));
    ASSERT_TRUE(inFrame.Wait());
    std::thread first([&] {
        EXPECT_EQ(stream->Close(), S_OK);
        closeReturned.Set();
    });
    // Writes fail without the driver once the first Close has ended the open.
    const Bytes out = Obex(0x80, 3);
    EXPECT_TRUE(WaitUntilTrue([&] { return stream->Send(3, out.data()) == MM_E_WRITE_FAILED; }));
    ExpectLog(LogPair(MM_E_WRITE_FAILED, 0));
    EXPECT_EQ(stream->Close(), S_OK);
    closeReturned.Set();
    first.join();
    EXPECT_FALSE(returnedInside) << "a Close returned while a frame was in the host";
    EXPECT_EQ(host.ReferenceCount(), 0);
    EXPECT_EQ(stream->Release(), 0u);
}

// Two frames in one read; the phone leaves while the host is inside the first: the frames
// of that read go out one after the other, then the loss, never overlapping them, and no
// frame after it.
TEST_F(StreamTest, NoFrameReachesTheHostOnceTheLossIsReported) {
    StreamHost host;
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    const CNotificationGate& gate = static_cast<CCoDSMM*>(stream)->Notifications();
    ASSERT_EQ(stream->Advise(&host), S_OK);
    ASSERT_TRUE(WaitRemovalWatched());
    Signal inFrame, unplugged;
    host.OnData = [&](DWORD, const BYTE*) {
        inFrame.Set();
        EXPECT_TRUE(unplugged.Wait());
        EXPECT_EQ(host.LostCount(), 0) << "a frame went out after the loss";
        EXPECT_EQ(gate.Waiting(), 0u);
    };
    sim::PhoneSend(Phone, ObexInterface, Joined(Obex(0x80, 3), Obex(0x81, 3)));
    ASSERT_TRUE(inFrame.Wait());
    sim::UnplugPhone(Phone);
    unplugged.Set();
    ASSERT_TRUE(host.WaitLost());
    EXPECT_EQ(stream->Close(), S_OK);
    EXPECT_EQ(host.TakenFrames().size(), 2u) << "the frames read before the removal";
    EXPECT_EQ(host.LostCount(), 1);
    EXPECT_EQ(host.OverlappingCalls(), 0);
    EXPECT_EQ(stream->Release(), 0u);
}

// The phone leaves, then the media stops before the host closes: one loss for the open.
TEST_F(StreamTest, OneLossPerOpenAlsoWhenTheMediaStopsBeforeClose) {
    StreamHost host;
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Advise(&host), S_OK);
    ASSERT_TRUE(WaitReading(ObexInterface));
    sim::UnplugPhone(Phone);
    ASSERT_TRUE(host.WaitLost());
    EXPECT_EQ(CloseAllConnections(), S_OK);
    EXPECT_EQ(host.LostCount(), 1);
    EXPECT_EQ(stream->Close(), S_OK);
    EXPECT_EQ(host.LostCount(), 1);
    EXPECT_EQ(stream->Release(), 0u);
}

TEST_F(StreamTest, AWriteTheDriverCutShortFails) {
    StreamHost host;
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Advise(&host), S_OK);
    const Bytes packet = Obex(0x80, 5);
    sim::SetWriteAnswer(Phone, ObexInterface, sim::Answer::Short(2));
    EXPECT_EQ(stream->Send(5, packet.data()), MM_E_WRITE_FAILED);
    EXPECT_EQ(Log.Count(LogPair(MM_E_WRITE_FAILED, 3001)), 1);
    sim::SetWriteAnswer(Phone, ObexInterface, sim::Answer::Short(5));
    EXPECT_EQ(stream->Send(5, packet.data()), S_OK) << "all the bytes written";
    EXPECT_EQ(stream->Close(), S_OK);
    EXPECT_EQ(stream->Release(), 0u);
    ExpectLog(LogPair(MM_E_WRITE_FAILED, 3001));
}

// The driver keeps the removal event's handle value for as long as the file is open. Here
// a Close has ended the open while the reader is inside a frame, and the file is still
// open; handle values given back now come out again at once.
TEST_F(StreamTest, TheRemovalEventLivesAsLongAsTheFile) {
    StreamHost host;
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Advise(&host), S_OK);
    ASSERT_TRUE(WaitRemovalWatched());
    Signal inFrame, release;
    host.OnData = [&](DWORD, const BYTE*) {
        inFrame.Set();
        EXPECT_TRUE(release.Wait());
    };
    sim::PhoneSend(Phone, ObexInterface, Obex(0x80, 3));
    ASSERT_TRUE(inFrame.Wait());
    std::thread closer([&] { EXPECT_EQ(stream->Close(), S_OK); });
    // Writes fail without the driver once the Close has ended the open.
    const Bytes out = Obex(0x80, 3);
    EXPECT_TRUE(WaitUntilTrue([&] { return stream->Send(3, out.data()) == MM_E_WRITE_FAILED; }));
    ExpectLog(LogPair(MM_E_WRITE_FAILED, 0));
    ASSERT_EQ(sim::OpenFiles(Phone, ObexInterface), 1u);
    std::vector<HANDLE> events;
    for (int i = 0; i < 4; ++i) events.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    sim::UnplugPhone(Phone);
    for (HANDLE event : events) {
        EXPECT_NE(WaitForSingleObject(event, 0), WAIT_OBJECT_0)
            << "the driver signalled an event that is not the stream's";
        CloseHandle(event);
    }
    release.Set();
    closer.join();
    EXPECT_EQ(stream->Release(), 0u);
}

// A Close that returns on the host's thread has closed the device file, also with a write in
// flight on another thread: the exclusive interface opens again at once.
TEST_F(StreamTest, TheInterfaceIsFreeOnceCloseReturns) {
    sim::SetWriteAnswer(Phone, ObexInterface, sim::Answer::Never());
    const Bytes packet = Obex(0x80, 3);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        StreamHost host;
        IDataStreamMM* stream = OpenDirect(1);
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(stream->Advise(&host), S_OK);
        std::thread writer([&] { EXPECT_EQ(stream->Send(3, packet.data()), MM_E_WRITE_FAILED); });
        ASSERT_TRUE(sim::WaitPendingRequests(Phone, ObexInterface, sim::RequestKind::Write, 1,
                                             10000));
        EXPECT_EQ(stream->Close(), S_OK);
        EXPECT_EQ(sim::OpenFiles(Phone, ObexInterface), 0u);
        HRESULT reopened = E_FAIL;
        IDataStreamMM* next = OpenDirect(1, &reopened);
        EXPECT_EQ(reopened, S_OK);
        writer.join();
        if (next != nullptr) {
            EXPECT_EQ(next->Release(), 0u);
        }
        EXPECT_EQ(stream->Release(), 0u);
    }
    ExpectLog(LogPair(MM_E_WRITE_FAILED, 3001));
    ExpectLog(LogPair(MM_E_OPEN_FAILED, 1001));
}

// Each host waits, inside the loss report of the media's stop, for a thread of its own that
// drops the other stream.
TEST_F(StreamTest, ALossReportMayWaitForAThreadThatDropsAnotherStream) {
    StreamHost hosts[2];
    IDataStreamMM* streams[2] = {OpenDirect(1), OpenDirect(3)};
    ASSERT_NE(streams[0], nullptr);
    ASSERT_NE(streams[1], nullptr);
    std::atomic<bool> released[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(streams[i]->Advise(&hosts[i]), S_OK);
        hosts[i].OnLost = [&, other = 1 - i] {
            if (released[other].exchange(true)) return;
            std::thread dropper([&] { streams[other]->Release(); });
            dropper.join();
        };
    }
    Bounded([] { EXPECT_EQ(CloseAllConnections(), S_OK); });
    for (int i = 0; i < 2; ++i) {
        if (!released[i].exchange(true)) {
            EXPECT_EQ(streams[i]->Release(), 0u);
        }
        EXPECT_LE(hosts[i].LostCount(), 1);
    }
    EXPECT_EQ(hosts[0].LostCount() + hosts[1].LostCount(), 2)
        << "both streams were open when the media stopped";
}

}  // namespace
}  // namespace stream_test

namespace stream_test {
namespace {

// The media's stop walks the registry on one thread while another opens and drops streams:
// a stream is reached only once it is fully built and open, and never after its life ended
// (the tsan build sees a walk that reaches a stream under construction). An open that the
// stop ends before its threads run fails as the open's failure.
TEST_F(StreamTest, TheMediaStopMeetsOnlyWholeStreams) {
    ExpectLog(LogPair(MM_E_OPEN_FAILED, 0));
    ExpectLog(LogPair(MM_E_OPEN_FAILED, 1003));
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        while (!done) EXPECT_EQ(CloseAllConnections(), S_OK);
    });
    for (int round = 0; round < 200; ++round) {
        auto* object = new CCoDSMM();
        IDataStreamMM* stream = nullptr;
        ASSERT_EQ(object->QueryInterface(IID_IDataStreamMM, reinterpret_cast<void**>(&stream)),
                  S_OK);
        const HRESULT opened = object->ApplyDescription(Description, 1);
        EXPECT_TRUE(opened == S_OK || opened == MM_E_OPEN_FAILED) << std::hex << opened;
        // The walk may hold the stream past the host's Release; Close frees the interface.
        EXPECT_EQ(stream->Close(), S_OK);
        EXPECT_LE(stream->Release(), 1u) << "at most the walk's hold is left";
    }
    done = true;
    stopper.join();
}

}  // namespace
}  // namespace stream_test
