// The reader's one wait on the simulated machine: its read, the removal registration while
// the driver holds it, the stop and the removal event. Whatever the driver answers to the
// registration, frames go both ways and the phone's loss reaches the host once; a Close on the
// reader frees the interface with the registration still pending; a write in flight fails
// as soon as the removal is signalled, also while the reader sits in the host.
#include <thread>

#include "tests/streams/StreamTestSupport.h"

namespace stream_test {
namespace {

enum class Registration { AtOnce, Later, Pending, Refused, Failed };

const char* Named(Registration registration) {
    switch (registration) {
        case Registration::AtOnce: return "answered at once";
        case Registration::Later: return "answered while the first read is pending";
        case Registration::Pending: return "held pending";
        case Registration::Refused: return "refused";
        case Registration::Failed: return "failed";
    }
    return "";
}

sim::Answer AnswerFor(Registration registration) {
    switch (registration) {
        case Registration::Later: return sim::Answer::After(20);
        case Registration::Pending: return sim::Answer::Never();
        case Registration::Refused: return sim::Answer::Unsupported();
        case Registration::Failed: return sim::Answer::Fail(ERROR_GEN_FAILURE);
        case Registration::AtOnce: break;
    }
    return sim::Answer::AtOnce();
}

// The phone leaves while a read is pending, whatever became of the registration: with the
// event registered the removal ends the open, otherwise the failed read does; either way one
// loss, and later writes fail.
TEST_F(StreamTest, TheLossReachesTheHostOnceWhateverTheRegistrationAnswer) {
    ExpectLog(LogPair(MM_E_WRITE_FAILED, 0));
    ExpectLog(LogPair(MM_E_WRITE_FAILED, 3001));
    for (Registration registration : {Registration::AtOnce, Registration::Later,
                                      Registration::Pending, Registration::Refused,
                                      Registration::Failed}) {
        SCOPED_TRACE(Named(registration));
        sim::Reset();
        SetUp();
        sim::SetRequestAnswer(Phone, ObexInterface, IOCTL_USBPHONE_REGISTER_REMOVAL_EVENT,
                              AnswerFor(registration));
        StreamHost host;
        IDataStreamMM* stream = OpenDirect(1);
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(stream->Advise(&host), S_OK);
        ASSERT_TRUE(WaitReading(ObexInterface));
        if (registration == Registration::Pending) {
            ASSERT_TRUE(sim::WaitPendingRequests(Phone, ObexInterface, sim::RequestKind::Control,
                                                 1, 10000));
        }
        if (registration == Registration::AtOnce || registration == Registration::Later) {
            ASSERT_TRUE(WaitRemovalWatched());
        }
        // The stream reads and writes as usual.
        const Bytes frame = Obex(0x80, 5);
        sim::PhoneSend(Phone, ObexInterface, frame);
        ASSERT_TRUE(host.WaitFrames(1));
        EXPECT_EQ(host.TakenFrames(), std::vector<Bytes>{frame});
        EXPECT_EQ(stream->Send(static_cast<DWORD>(frame.size()), frame.data()), S_OK);
        EXPECT_EQ(sim::PhoneReceive(Phone, ObexInterface), frame);
        EXPECT_EQ(host.LostCount(), 0) << "a failed registration is no loss";

        ASSERT_TRUE(WaitReading(ObexInterface));
        sim::UnplugPhone(Phone);
        ASSERT_TRUE(host.WaitLost());
        EXPECT_EQ(stream->Send(static_cast<DWORD>(frame.size()), frame.data()),
                  MM_E_WRITE_FAILED);
        EXPECT_EQ(stream->Close(), S_OK);
        EXPECT_EQ(host.LostCount(), 1);
        EXPECT_EQ(host.OverlappingCalls(), 0);
        EXPECT_EQ(stream->Release(), 0u);
        ASSERT_TRUE(WaitUntilTrue([&] { return sim::Handles() == HandlesBefore(); }));
    }
}

// The registration the driver holds keeps the file open; a Close or the last Release on the
// reader, from inside a frame, cancels it there, so the interface is free before the call
// returns and the same service opens again from inside the frame.
TEST_F(StreamTest, ACloseOnTheReaderFreesTheInterfaceWithTheRegistrationPending) {
    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "last Release inside the frame" : "Close inside the frame");
        sim::SetRequestAnswer(Phone, ObexInterface, IOCTL_USBPHONE_REGISTER_REMOVAL_EVENT,
                              sim::Answer::Never());
        StreamHost host;
        IDataStreamMM* stream = OpenDirect(1);
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(stream->Advise(&host), S_OK);
        ASSERT_TRUE(
            sim::WaitPendingRequests(Phone, ObexInterface, sim::RequestKind::Control, 1, 10000));
        // The next open's registration answers at once.
        const CLOSED_IN_FRAME closed = CloseInsideAFrame(stream, host, release, [&] {
            sim::SetRequestAnswer(Phone, ObexInterface, IOCTL_USBPHONE_REGISTER_REMOVAL_EVENT,
                                  sim::Answer::AtOnce());
        });
        ASSERT_TRUE(closed.Came);
        EXPECT_EQ(closed.Files, 0u);
        EXPECT_EQ(closed.Registrations, 0u) << "the registration outlived the Close";
        ASSERT_NE(closed.Again, nullptr) << "the same service did not open again";
        LetGoAfterCloseInsideAFrame(stream, closed.Again, release);
    }
}

// The driver signals the removal while the host sits in a frame, and another host thread's
// write is with the driver, which keeps it (in flight already, or begun just after the
// removal): the write fails at once, before the frame returns; the loss follows the frame,
// once.
TEST_F(StreamTest, AWriteFailsOnTheRemovalWhileTheReaderIsInTheHost) {
    ExpectLog(LogPair(MM_E_WRITE_FAILED, 3001));
    for (bool inFlight : {true, false}) {
        SCOPED_TRACE(inFlight ? "write in flight" : "write after the removal");
        sim::Reset();
        SetUp();
        StreamHost host(StreamHost::Habit::SerializedNotifications);
        IDataStreamMM* stream = OpenDirect(1);
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(stream->Advise(&host), S_OK);
        ASSERT_TRUE(WaitRemovalWatched());
        sim::SetWriteAnswer(Phone, ObexInterface, sim::Answer::Never());
        Signal inFrame, leave;
        host.OnData = [&](DWORD, const BYTE*) {
            inFrame.Set();
            EXPECT_TRUE(leave.Wait());
        };
        sim::PhoneSend(Phone, ObexInterface, Obex(0x80, 3));
        ASSERT_TRUE(inFrame.Wait());
        const Bytes packet = Obex(0x81, 3);
        Signal sent;
        HRESULT result = S_OK;
        auto send = [&] {
            result = stream->Send(3, packet.data());
            sent.Set();
        };
        std::thread sender;
        if (inFlight) {
            sender = std::thread(send);
            ASSERT_TRUE(sim::WaitPendingRequests(Phone, ObexInterface, sim::RequestKind::Write,
                                                 1, 10000));
            sim::SignalRemoval(Phone);
        } else {
            sim::SignalRemoval(Phone);
            sender = std::thread(send);
        }
        EXPECT_TRUE(sent.Wait()) << "the write waited for the reader";
        EXPECT_EQ(result, MM_E_WRITE_FAILED);
        EXPECT_EQ(host.LostCount(), 0) << "the loss overlapped the frame";
        leave.Set();
        sender.join();
        ASSERT_TRUE(host.WaitLost());
        EXPECT_EQ(stream->Close(), S_OK);
        EXPECT_EQ(host.LostCount(), 1);
        EXPECT_EQ(host.OverlappingCalls(), 0);
        EXPECT_EQ(stream->Release(), 0u);
        sim::UnplugPhone(Phone);
        ASSERT_TRUE(WaitUntilTrue([&] { return sim::Handles() == HandlesBefore(); }));
    }
}

}  // namespace
}  // namespace stream_test
