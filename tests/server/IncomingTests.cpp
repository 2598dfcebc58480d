// Phone-started connections end to end: the phone sends first, the host gets the stream
// through IncomingConnection and uses it; the host's Close, the phone leaving, StopServer from
// inside the stream's own callbacks, and the media's stop.
#include <atomic>

#include "tests/server/ServerTestSupport.h"

namespace server_test {
namespace {

Bytes Joined(const Bytes& a, const Bytes& b) {
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    return joined;
}

// A listening phone, a sink and the host's stream callback; what IncomingConnection showed.
class Incoming : public ServerTest {
protected:
    // Starts the media and server mode for one plugged phone; `inside` runs inside
    // IncomingConnection after the stream was checked.
    void Listen(std::function<void(IDataStreamMM*)> inside) {
        Start();
        DeviceId = Plug(ServerPhone(0x0101), &Phone);
        Sink.OnIncoming = [this, inside](DWORD, IDataStreamMM* stream) {
            EXPECT_EQ(stream->GetInfo(&Info), S_OK);
            if (inside) inside(stream);
        };
        ASSERT_EQ(Server->StartServer(3, &Sink), S_OK);
        ASSERT_TRUE(WaitListening(Phone));
    }
    // Inside IncomingConnection: keep the stream and advise it.
    void KeepAndAdvise(IDataStreamMM* stream) {
        stream->AddRef();
        Kept = stream;
        EXPECT_EQ(stream->Advise(&Events), S_OK);
    }
    void Send(const Bytes& bytes) { sim::PhoneSend(Phone, ClientIndex, bytes); }

    sim::PhoneId Phone = 0;
    WORD DeviceId = 0;
    StreamHost Events;
    MM_STREAM_INFO Info{};
    IDataStreamMM* Kept = nullptr;
};

TEST_F(Incoming, ThePhoneSpeakingFirstHandsTheStreamOverOnceAndItsFirstFrameReachesTheAdvise) {
    Listen([this](IDataStreamMM* stream) { KeepAndAdvise(stream); });
    const Bytes first = Obex(0x80, 7), second = Obex(0x81, 3), third = Obex(0x82, 300);
    // The first frame and the head of the second arrive in one read.
    Send(Joined(first, Bytes(second.begin(), second.begin() + 1)));
    ASSERT_TRUE(Sink.WaitIncoming(1));
    ASSERT_TRUE(Events.WaitFrames(1));
    Send(Joined(Bytes(second.begin() + 1, second.end()), third));
    ASSERT_TRUE(Events.WaitFrames(3));
    EXPECT_EQ(Events.TakenFrames(), (std::vector<Bytes>{first, second, third}));

    const std::vector<Handover> calls = Sink.Taken();
    ASSERT_EQ(calls.size(), 1u) << "once per server object";
    EXPECT_EQ(calls[0].Service, 3u);
    EXPECT_EQ(calls[0].Stream, Kept);
    EXPECT_NE(calls[0].Thread, GetCurrentThreadId()) << "on the stream's reader thread";
    EXPECT_EQ(Info.MediaType, 3u);
    EXPECT_EQ(Info.Service, 3u);
    EXPECT_EQ(Info.DeviceId, DeviceId);
    EXPECT_EQ(Info.FixedWord, 0xFF00);

    // The host answers on the same stream.
    const Bytes reply = Obex(0xA0, 5);
    EXPECT_EQ(Kept->Send(static_cast<DWORD>(reply.size()), reply.data()), S_OK);
    EXPECT_EQ(sim::PhoneReceive(Phone, ClientIndex), reply);
    EXPECT_EQ(Kept->Release(), 1u) << "the server object keeps the stream's first reference";
}

TEST_F(Incoming, TheHostsCloseLeavesTheStreamListeningForTheNextAdvise) {
    Listen([this](IDataStreamMM* stream) { KeepAndAdvise(stream); });
    Send(Obex(0x80, 4));
    ASSERT_TRUE(Events.WaitFrames(1));
    ASSERT_EQ(Kept->Close(), S_OK);
    // Let go at once, or by the frame's call still returning.
    EXPECT_TRUE(WaitUntil([&] { return Events.ReferenceCount() == 0; }));
    EXPECT_EQ(sim::OpenFiles(Phone, ClientIndex), 1u);
    MM_STREAM_INFO info{};
    ASSERT_EQ(Kept->GetInfo(&info), S_OK);
    EXPECT_EQ(info.Service, 3u);

    StreamHost later;
    ASSERT_EQ(Kept->Advise(&later), S_OK);
    const Bytes frame = Obex(0x81, 6);
    Send(frame);
    ASSERT_TRUE(later.WaitFrames(1));
    EXPECT_EQ(later.TakenFrames(), std::vector<Bytes>{frame});
    EXPECT_EQ(Events.TakenFrames().size(), 1u);
    EXPECT_EQ(Sink.Taken().size(), 1u) << "no second hand-over";
    EXPECT_EQ(Kept->Release(), 1u);
    ASSERT_EQ(Object->Media->Uninitialize(), S_OK);
    EXPECT_EQ(later.ReferenceCount(), 0);
}

TEST_F(Incoming, APhoneThatLeavesReportsOneLossAndTheHeldStreamFailsLaterCallsAsDocumented) {
    // The file is already closed (detail 0), or the driver refuses the write (3001) when
    // the reader saw the loss before the removal signal ended the open.
    ExpectLog(stream_test::LogPair(WriteFailed, 0));
    ExpectLog(stream_test::LogPair(WriteFailed, 3001));
    Listen([this](IDataStreamMM* stream) { KeepAndAdvise(stream); });
    Send(Obex(0x80, 4));
    ASSERT_TRUE(Events.WaitFrames(1));
    Unplug(Phone);
    ASSERT_TRUE(Events.WaitLost());

    const BYTE byte = 0x42;
    EXPECT_EQ(Kept->Send(1, &byte), WriteFailed);
    ASSERT_EQ(Server->StopServer(3), S_OK);
    EXPECT_EQ(Sink.ReferenceCount(), 0);
    // Both threads have ended and the object is gone: every path that reports a loss ran.
    EXPECT_EQ(Events.LostCount(), 1);

    // The host's own reference keeps the stream usable.
    MM_STREAM_INFO info{};
    ASSERT_EQ(Kept->GetInfo(&info), S_OK);
    EXPECT_EQ(info.DeviceId, DeviceId);
    EXPECT_EQ(Kept->Send(1, &byte), WriteFailed);
    EXPECT_EQ(Kept->Close(), S_OK);
    EXPECT_EQ(Kept->Release(), 0u);
    EXPECT_EQ(Events.ReferenceCount(), 0);
    EXPECT_EQ(Events.CallsWithoutReference(), 0);
}

// StopServer from inside the stream's own callbacks, after the phone has left the list:
// the stream's threads do not wait for themselves, the host hears of the loss once and gets
// no frame after it, and whatever the module freed is not touched again (AddressSanitizer).
class StopInside : public Incoming {
protected:
    void StopInsideIncomingConnection(bool hostKeeps) {
        HRESULT stopped = E_FAIL;
        Listen([&](IDataStreamMM* stream) {
            if (hostKeeps) {
                KeepAndAdvise(stream);
            } else {
                EXPECT_EQ(stream->Advise(&Events), S_OK);
            }
            Media->Forget(DeviceId);
            stopped = Server->StopServer(3);
        });
        Send(Obex(0x80, 4));
        ASSERT_TRUE(Sink.WaitIncoming(1));
        EXPECT_EQ(stopped, S_OK);
        // The module holds the sink for the call until it has returned.
        EXPECT_TRUE(WaitUntil([&] { return Sink.ReferenceCount() == 0; }));
        EXPECT_TRUE(WaitUntil([&] { return sim::OpenFiles(Phone, ClientIndex) == 0; }));
        EXPECT_EQ(Events.LostCount(), 1);
        EXPECT_TRUE(Events.TakenFrames().empty()) << "no frame after the loss";
        if (hostKeeps) {
            MM_STREAM_INFO info{};
            EXPECT_EQ(Kept->GetInfo(&info), S_OK);
            EXPECT_EQ(info.DeviceId, DeviceId);
            const BYTE byte = 0x42;
            EXPECT_EQ(Kept->Send(1, &byte), WriteFailed);
            EXPECT_EQ(Kept->Release(), 0u);
        }
        EXPECT_TRUE(WaitUntil([&] { return Events.ReferenceCount() == 0; }));
        EXPECT_EQ(Events.CallsWithoutReference(), 0);
    }
};

TEST_F(StopInside, IncomingConnectionWhenTheHostKeepsNothing) {
    StopInsideIncomingConnection(false);
}

TEST_F(StopInside, IncomingConnectionWhenTheHostKeepsTheStream) {
    ExpectLog(stream_test::LogPair(WriteFailed, 0));
    StopInsideIncomingConnection(true);
}

TEST_F(StopInside, TheLossReportOfAPhoneThatLeft) {
    std::atomic<HRESULT> stopped{E_FAIL};
    Listen([this](IDataStreamMM* stream) { EXPECT_EQ(stream->Advise(&Events), S_OK); });
    Events.OnLost = [&] {
        // Wait for the monitor to drop the phone from the list, then stop from here.
        EXPECT_TRUE(WaitUntil([&] { return Object->Media->CheckService(DeviceId, 3) != S_OK; }));
        stopped = Server->StopServer(3);
    };
    Send(Obex(0x80, 4));
    ASSERT_TRUE(Events.WaitFrames(1));
    sim::UnplugPhone(Phone);
    ASSERT_TRUE(WaitUntil([&] { return stopped != E_FAIL; }));
    EXPECT_EQ(stopped, S_OK);
    EXPECT_EQ(Sink.ReferenceCount(), 0);
    EXPECT_TRUE(WaitUntil([&] { return Events.ReferenceCount() == 0; }));
    EXPECT_EQ(Events.LostCount(), 1);
    EXPECT_EQ(Events.CallsWithoutReference(), 0);
}

// Stopping the media with an advised incoming stream: the loss reaches the host, and the
// stream, its advise and the sink are all let go.
class MediaStop : public Incoming {
protected:
    void StopWithAdvisedStream(bool hostKeeps) {
        Listen([&](IDataStreamMM* stream) {
            if (hostKeeps) {
                KeepAndAdvise(stream);
            } else {
                EXPECT_EQ(stream->Advise(&Events), S_OK);
            }
        });
        Send(Obex(0x80, 4));
        ASSERT_TRUE(Events.WaitFrames(1));
        ASSERT_EQ(Object->Media->Uninitialize(), S_OK);
        // Once, as every connection is closed; the server object's release reports no more.
        EXPECT_EQ(Events.LostCount(), 1);
        EXPECT_EQ(Sink.ReferenceCount(), 0);
        EXPECT_EQ(sim::OpenDeviceFiles(), 0u);
        if (hostKeeps) {
            EXPECT_EQ(Events.ReferenceCount(), 1) << "the advise stays until the host lets go";
            EXPECT_EQ(Kept->Release(), 0u);
        }
        EXPECT_EQ(Events.ReferenceCount(), 0);
        EXPECT_EQ(Events.CallsWithoutReference(), 0);
    }
};

TEST_F(MediaStop, ReleasesAStreamTheHostDoesNotHold) {
    StopWithAdvisedStream(false);
}

TEST_F(MediaStop, LeavesAHeldStreamValidUntilTheHostLetsGo) {
    StopWithAdvisedStream(true);
}

}  // namespace
}  // namespace server_test
