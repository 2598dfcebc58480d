// One stream, one line of notifications, as hostile but COM-legal hosts drive it: a host that
// serializes its notifications with its own mutex, a host whose AddRef takes a lock, a
// notification that waits for the thread that closes, two Advise calls at once, a reference
// count driven to its limit, and the promises of Close and of the one loss per open.
#include <thread>

#include "streams/Registries.h"
#include "module/Exports.h"
#include "tests/streams/StreamTestSupport.h"

namespace stream_test {
namespace {

// The common host: notifications under its own mutex; inside a frame it closes the stream
// once the phone has left. The reader, back from the frame, finds the open ended: Close
// returns at once and no loss comes after it.
TEST_F(StreamTest, CloseInsideAFrameWhileThePhoneLeavesEndsTheLineAtOnce) {
    StreamHost host(StreamHost::Habit::SerializedNotifications);
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Advise(&host), S_OK);
    ASSERT_TRUE(WaitRemovalWatched());
    std::atomic<bool> closeReturned{false};
    std::atomic<int> lossAfterClose{0};
    Signal frameDone;
    host.OnLost = [&] { lossAfterClose += closeReturned ? 1 : 0; };
    host.OnData = [&](DWORD, const BYTE*) {
        // The removal event is signalled while this notification holds the host's mutex.
        std::thread unplug([this] { sim::UnplugPhone(Phone); });
        unplug.join();
        EXPECT_EQ(stream->Close(), S_OK);
        closeReturned = true;
        frameDone.Set();
    };
    sim::PhoneSend(Phone, ObexInterface, Obex(0x80, 3));
    ASSERT_TRUE(frameDone.Wait());
    Bounded([&] { EXPECT_EQ(stream->Release(), 0u); });
    EXPECT_EQ(lossAfterClose, 0) << "ConnectionLost after Close returned";
    EXPECT_EQ(host.OverlappingCalls(), 0);
    EXPECT_EQ(host.ReferenceCount(), 0);
}

// The frames of one read pass the gate together while nothing changes. A loss that another
// thread reports during the read's first frame (the media's stop, which the host waits for
// inside that frame, so that the stop's one bounded wait runs out and the loss is left to the
// frame) stops the read's later frames: none is delivered once the loss began, and the loss
// comes once, on the reader as the frame leaves.
TEST_F(StreamTest, ALossDuringAFrameStopsTheRestOfItsRead) {
    StreamHost host;
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Advise(&host), S_OK);
    ASSERT_TRUE(WaitRemovalWatched());
    bool stopped = false;
    host.OnData = [&](DWORD, const BYTE*) {
        if (stopped) return;
        stopped = true;
        winapi::SetTimeScale(0.01);  // the stop's 5000 ms bound passes in 50 ms
        std::thread([] { (void)CloseAllConnections(); }).join();
        winapi::SetTimeScale(1.0);
    };
    Bytes read = Obex(0x80, 3);
    for (BYTE code : {0x81, 0x82, 0x83}) {
        const Bytes next = Obex(code, 5);
        read.insert(read.end(), next.begin(), next.end());
    }
    // One read: the reader waits with its request pending when the frames come.
    ASSERT_TRUE(WaitReading(ObexInterface));
    sim::PhoneSend(Phone, ObexInterface, read);
    ASSERT_TRUE(host.WaitLost());
    EXPECT_EQ(host.TakenFrames().size(), 1u) << "a frame of the read passed after the loss began";
    EXPECT_EQ(host.LostCount(), 1);
    EXPECT_EQ(host.OverlappingCalls(), 0);
    Bounded([&] { EXPECT_EQ(stream->Release(), 0u); });
}

// A notification that waits for the thread that calls Close: that Close waits once, within
// its one bound (not once per thread, file and call), says so in the log, and returns; the
// host's callback keeps the module's reference until the notification has returned.
TEST_F(StreamTest, ACloseTheNotificationWaitsForWaitsOnceAndSaysSo) {
    ExpectLog(CNotificationGate::CloseOutwaitedText);
    StreamHost host;
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Advise(&host), S_OK);
    int referencesAfterClose = -1;
    host.OnData = [&](DWORD, const BYTE*) {
        std::thread closer([&] {
            EXPECT_EQ(stream->Close(), S_OK);
            referencesAfterClose = host.ReferenceCount();
        });
        closer.join();
    };
    winapi::SetTimeScale(0.01);  // the close's 5000 ms bound passes in 50 ms
    sim::PhoneSend(Phone, ObexInterface, Obex(0x80, 3));
    ASSERT_TRUE(host.WaitFrames(1));
    ASSERT_TRUE(WaitUntilTrue([&] { return host.ReferenceCount() == 0; }));
    winapi::SetTimeScale(1.0);
    EXPECT_EQ(referencesAfterClose, 1) << "the callback went while the module still called it";
    EXPECT_EQ(Log.Count(CNotificationGate::CloseOutwaitedText), 1);
    EXPECT_EQ(host.CallsWithoutReference(), 0);
    EXPECT_EQ(stream->Release(), 0u);
}

// Two streams whose notifications close each other at once: each Close waits at most once;
// the first wait that runs out ends its notification, which frees the other.
TEST_F(StreamTest, TwoStreamsClosingEachOtherFromTheirNotificationsWaitOnceEach) {
    ExpectLog(CNotificationGate::CloseOutwaitedText);
    StreamHost hostA, hostB;
    IDataStreamMM* a = OpenDirect(1);
    IDataStreamMM* b = OpenDirect(4);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(a->Advise(&hostA), S_OK);
    ASSERT_EQ(b->Advise(&hostB), S_OK);
    Signal bothInside;
    std::atomic<int> inside{0};
    auto closeOther = [&](IDataStreamMM* other) {
        if (++inside == 2) bothInside.Set();
        EXPECT_TRUE(bothInside.Wait());
        EXPECT_EQ(other->Close(), S_OK);
    };
    hostA.OnData = [&](DWORD, const BYTE*) { closeOther(b); };
    hostB.OnData = [&](DWORD, const BYTE*) { closeOther(a); };
    winapi::SetTimeScale(0.01);
    sim::PhoneSend(Phone, ObexInterface, Obex(0x80, 3));
    sim::PhoneSend(Phone, DmInterface, Obex(0x80, 3));
    ASSERT_TRUE(WaitUntilTrue([&] { return hostA.ReferenceCount() + hostB.ReferenceCount() == 0; }));
    winapi::SetTimeScale(1.0);
    const int outwaited = Log.Count(CNotificationGate::CloseOutwaitedText);
    EXPECT_GE(outwaited, 1);
    EXPECT_LE(outwaited, 2);
    EXPECT_EQ(a->Release(), 0u);
    EXPECT_EQ(b->Release(), 0u);
}

// A Close (or the last Release) on the stream's own thread frees the interface before it
// returns, as on any other thread: the same service opens again from inside the frame.
TEST_F(StreamTest, ACloseInsideAFrameFreesTheInterfaceBeforeItReturns) {
    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "last Release inside the frame" : "Close inside the frame");
        StreamHost host;
        IDataStreamMM* stream = OpenDirect(1);
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(stream->Advise(&host), S_OK);
        const CLOSED_IN_FRAME closed = CloseInsideAFrame(stream, host, release);
        ASSERT_TRUE(closed.Came);
        EXPECT_EQ(closed.Files, 0u);
        ASSERT_NE(closed.Again, nullptr) << "the same service did not open again";
        LetGoAfterCloseInsideAFrame(stream, closed.Again, release);
    }
}

// One open, one loss: the media stopping twice with the stream kept (Uninitialize,
// Initialize, Uninitialize), and the phone leaving as well.
TEST_F(StreamTest, OneLossPerOpenAcrossRepeatedMediaStops) {
    for (bool unplugFirst : {false, true}) {
        SCOPED_TRACE(unplugFirst ? "the phone left first" : "media stops only");
        StreamHost host;
        IDataStreamMM* stream = OpenDirect(1);
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(stream->Advise(&host), S_OK);
        ASSERT_TRUE(WaitRemovalWatched());
        if (unplugFirst) {
            sim::UnplugPhone(Phone);
            ASSERT_TRUE(host.WaitLost());
        }
        EXPECT_EQ(CloseAllConnections(), S_OK);
        EXPECT_EQ(CloseAllConnections(), S_OK);
        EXPECT_EQ(host.LostCount(), 1);
        EXPECT_EQ(stream->Close(), S_OK);
        EXPECT_EQ(stream->Release(), 0u);
        EXPECT_EQ(host.LostCount(), 1);
        if (unplugFirst) break;
    }
}

// Two Advise calls at once: the second meets the first inside the host's QueryInterface and
// is refused; no callback reference leaks.
TEST_F(StreamTest, TwoAdviseCallsAtOnceSetOneCallback) {
    ExpectLog(LogPair(MM_E_ALREADY_ADVISED, 0));
    StreamHost first, second;
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    Signal inQuery, answer;
    first.OnQuery = [&] {
        inQuery.Set();
        EXPECT_TRUE(answer.Wait());
    };
    HRESULT firstResult = E_FAIL;
    std::thread advising([&] { firstResult = stream->Advise(&first); });
    ASSERT_TRUE(inQuery.Wait());
    EXPECT_EQ(stream->Advise(&second), MM_E_ALREADY_ADVISED);
    answer.Set();
    advising.join();
    EXPECT_EQ(firstResult, S_OK);
    EXPECT_EQ(second.ReferenceCount(), 0);
    EXPECT_EQ(stream->Close(), S_OK);
    EXPECT_EQ(first.ReferenceCount(), 0);
    EXPECT_EQ(stream->Release(), 0u);
}

// No lock of the module is held while the host runs its AddRef: a host thread that holds the
// lock its AddRef takes sends while the reader meets that lock with a frame.
TEST_F(StreamTest, AHostWhoseAddRefTakesALockSendsWhileAFrameArrives) {
    StreamHost host(StreamHost::Habit::LockingAddRef);
    host.OnData = [&](DWORD, const BYTE*) { (void)host.HoldHostLock(); };
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Advise(&host), S_OK);
    const Bytes packet = Obex(0x80, 3);
    {
        auto held = host.HoldHostLock();
        sim::PhoneSend(Phone, ObexInterface, packet);
        // The reader is blocked on the host's lock: in AddRef, or inside the frame.
        ASSERT_TRUE(WaitUntilTrue([&] { return host.HostLockWaiters() > 0; }));
        Bounded([&] { EXPECT_EQ(stream->Send(3, packet.data()), S_OK); });
    }
    ASSERT_TRUE(host.WaitFrames(1));
    EXPECT_EQ(sim::PhoneReceive(Phone, ObexInterface), packet);
    EXPECT_EQ(stream->Close(), S_OK);
    EXPECT_EQ(stream->Release(), 0u);
    EXPECT_EQ(host.ReferenceCount(), 0);
}

// A host that AddRefs past 2^23: the count never carries into the teardown bit, and the
// stream still closes with its last Release.
TEST_F(StreamTest, AReferenceCountPastTwoToTheTwentyThirdStillCloses) {
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    constexpr ULONG extra = 1u << 23;
    for (ULONG i = 0; i < extra; ++i) (void)stream->AddRef();
    EXPECT_EQ(stream->AddRef(), extra + 2);
    for (ULONG i = 0; i < extra + 1; ++i) (void)stream->Release();
    EXPECT_EQ(sim::OpenFiles(Phone, ObexInterface), 1u);
    EXPECT_EQ(stream->Release(), 0u);
    EXPECT_EQ(sim::OpenFiles(Phone, ObexInterface), 0u);
}

// QueryInterface with no out-parameter answers E_POINTER and takes nothing, on every object
// and face of the module.
TEST_F(StreamTest, QueryInterfaceWithoutAnOutParameterIsEPointer) {
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    IUnknown* media = nullptr;
    ASSERT_EQ(TavLoadModule(0, &media), S_OK);
    for (const IID& iid : {IID_IUnknown, IID_IDataStreamMM, IID_IMediaMM, IID_IServerModeMM}) {
        EXPECT_EQ(stream->QueryInterface(iid, nullptr), E_POINTER);
        EXPECT_EQ(media->QueryInterface(iid, nullptr), E_POINTER);
    }
    IUnknown* streamUnknown = nullptr;
    ASSERT_EQ(stream->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&streamUnknown)), S_OK);
    EXPECT_EQ(streamUnknown->QueryInterface(IID_IDataStreamMM, nullptr), E_POINTER);
    EXPECT_EQ(streamUnknown->Release(), 1u);
    IMediaMM* mediaFace = nullptr;
    ASSERT_EQ(media->QueryInterface(IID_IMediaMM, reinterpret_cast<void**>(&mediaFace)), S_OK);
    EXPECT_EQ(mediaFace->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(mediaFace->Release(), 1u);
    EXPECT_EQ(media->Release(), 0u);
    EXPECT_EQ(stream->Release(), 0u);
}

// The phone leaves while a write the driver never answers is in flight: the Send fails at
// once with MM_E_WRITE_FAILED, whatever the driver does with the request.
TEST_F(StreamTest, ASendInFlightFailsOnceThePhonesRemovalIsSignalled) {
    ExpectLog(LogPair(MM_E_WRITE_FAILED, 3001));
    StreamHost host;
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Advise(&host), S_OK);
    ASSERT_TRUE(WaitRemovalWatched());
    sim::SetWriteAnswer(Phone, ObexInterface, sim::Answer::Never());
    const Bytes packet = Obex(0x80, 3);
    HRESULT sent = S_OK;
    std::thread sender([&] { sent = stream->Send(3, packet.data()); });
    ASSERT_TRUE(sim::WaitPendingRequests(Phone, ObexInterface, sim::RequestKind::Write, 1, 10000));
    sim::UnplugPhone(Phone);
    Bounded([&] { sender.join(); });
    EXPECT_EQ(sent, MM_E_WRITE_FAILED);
    ASSERT_TRUE(host.WaitLost());
    EXPECT_EQ(stream->Close(), S_OK);
    EXPECT_EQ(stream->Release(), 0u);
}

}  // namespace
}  // namespace stream_test
