// Phone-started streams in the hands of the stream suite's hostile hosts: a host that
// serializes its notifications (the hand-over included) with its own mutex, and one whose
// AddRef takes that lock; the plain host beside them. The stream's promises hold whatever
// the host's habit: one line of notifications, nothing after Close, one loss.
#include <atomic>
#include <thread>

#include "tests/server/ServerTestSupport.h"

namespace server_test {
namespace {

using Habit = host_fake::Habit;
using stream_test::Bounded;
using stream_test::Signal;
using stream_test::WaitUntilTrue;

// A listening phone whose sink and stream callback share the test's habit; the host keeps
// the stream it is handed and advises it inside IncomingConnection.
class HostileHost : public ServerTest, public ::testing::WithParamInterface<Habit> {
protected:
    void Listen() {
        Start();
        DeviceId = Plug(ServerPhone(0x0101), &Phone);
        HabitSink.OnIncoming = [this](DWORD, IDataStreamMM* stream) {
            stream->AddRef();
            Kept = stream;
            EXPECT_EQ(stream->Advise(&Events), S_OK);
        };
        ASSERT_EQ(Server->StartServer(3, &HabitSink), S_OK);
        ASSERT_TRUE(WaitListening(Phone));
    }
    void ExpectLetGo() {
        EXPECT_TRUE(WaitUntil([&] { return Events.ReferenceCount() == 0; }));
        EXPECT_EQ(Events.CallsWithoutReference(), 0);
        EXPECT_EQ(Events.OverlappingCalls(), 0);
        EXPECT_EQ(HabitSink.CallsWithoutReference(), 0);
    }

    sim::PhoneId Phone = 0;
    WORD DeviceId = 0;
    // Outlive the media's stop in TearDown.
    ServerSink HabitSink{GetParam()};
    StreamHost Events{GetParam()};
    IDataStreamMM* Kept = nullptr;
};

// The hand-over, frames both ways, and the phone leaving: one loss, no frame after it.
TEST_P(HostileHost, TakesOverAStreamThatThenLosesItsPhoneOnce) {
    Listen();
    const Bytes first = Obex(0x80, 7), second = Obex(0x81, 30);
    sim::PhoneSend(Phone, ClientIndex, first);
    ASSERT_TRUE(HabitSink.WaitIncoming(1));
    sim::PhoneSend(Phone, ClientIndex, second);
    ASSERT_TRUE(Events.WaitFrames(2));
    EXPECT_EQ(Events.TakenFrames(), (std::vector<Bytes>{first, second}));
    ASSERT_NE(Kept, nullptr);
    const Bytes reply = Obex(0xA0, 5);
    EXPECT_EQ(Kept->Send(static_cast<DWORD>(reply.size()), reply.data()), S_OK);
    EXPECT_EQ(sim::PhoneReceive(Phone, ClientIndex), reply);

    Unplug(Phone);
    ASSERT_TRUE(Events.WaitLost());
    ASSERT_EQ(Server->StopServer(3), S_OK);
    EXPECT_EQ(Events.LostCount(), 1);
    EXPECT_EQ(Events.TakenFrames().size(), 2u) << "no frame after the loss";
    EXPECT_TRUE(WaitUntil([&] { return HabitSink.ReferenceCount() == 0; }));
    EXPECT_EQ(Kept->Release(), 0u);
    ExpectLetGo();
}

// The common host pattern on a phone-started stream: inside a frame the host closes the
// stream once the phone has left. The reader, back from the frame, finds the open ended, so
// Close returns at once and no loss follows it.
TEST_P(HostileHost, ClosesInsideAFrameWhileThePhoneLeaves) {
    Listen();
    // The stream's reader watches for the removal before the phone leaves.
    ASSERT_TRUE(WaitUntil([&] { return sim::RemovalEvents(Phone) >= 1; }));
    std::atomic<bool> closeReturned{false};
    std::atomic<int> lossAfterClose{0};
    Signal frameDone;
    Events.OnLost = [&] { lossAfterClose += closeReturned ? 1 : 0; };
    Events.OnData = [&](DWORD, const BYTE*) {
        // The removal event is signalled while the reader is inside this frame.
        std::thread unplug([this] { sim::UnplugPhone(Phone); });
        unplug.join();
        EXPECT_EQ(Kept->Close(), S_OK);
        closeReturned = true;
        frameDone.Set();
    };
    sim::PhoneSend(Phone, ClientIndex, Obex(0x80, 4));
    ASSERT_TRUE(frameDone.Wait());
    EXPECT_EQ(lossAfterClose, 0) << "ConnectionLost after Close returned";
    ASSERT_EQ(Server->StopServer(3), S_OK);
    // The reader may still be on its way out of the frame, holding the stream until it is.
    Bounded([&] { EXPECT_LE(Kept->Release(), 1u); });
    ExpectLetGo();
}

// A host thread that holds the host's lock sends on the stream while the reader meets that
// lock with a frame (in AddRef, or inside the notification): no lock of the module is held
// while the host runs code of its own, so the send completes.
TEST_P(HostileHost, SendsHoldingItsLockWhileAFrameArrives) {
    Events.OnData = [&](DWORD, const BYTE*) { (void)Events.HoldHostLock(); };
    Listen();
    // The first frame hands the stream over.
    sim::PhoneSend(Phone, ClientIndex, Obex(0x80, 4));
    ASSERT_TRUE(Events.WaitFrames(1));
    const Bytes packet = Obex(0x81, 3);
    {
        auto held = Events.HoldHostLock();
        sim::PhoneSend(Phone, ClientIndex, packet);
        ASSERT_TRUE(WaitUntilTrue([&] { return Events.HostLockWaiters() > 0; }));
        Bounded([&] { EXPECT_EQ(Kept->Send(3, packet.data()), S_OK); });
    }
    ASSERT_TRUE(Events.WaitFrames(2));
    EXPECT_EQ(sim::PhoneReceive(Phone, ClientIndex), packet);
    EXPECT_EQ(Kept->Close(), S_OK);
    EXPECT_EQ(Kept->Release(), 1u) << "the server object keeps the stream's first reference";
    ExpectLetGo();
}

INSTANTIATE_TEST_SUITE_P(Habits, HostileHost,
                         ::testing::Values(Habit::Plain, Habit::SerializedNotifications,
                                           Habit::LockingAddRef),
                         [](const ::testing::TestParamInfo<Habit>& info) {
                             switch (info.param) {
                             case Habit::Plain: return std::string("Plain");
                             case Habit::SerializedNotifications:
                                 return std::string("SerializedNotifications");
                             case Habit::LockingAddRef: return std::string("LockingAddRef");
                             }
                             return std::string();
                         });

}  // namespace
}  // namespace server_test
