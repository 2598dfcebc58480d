// The stream object as the host sees it: advising, sending, closing, information, release
// in every state, and the host dropping or closing the stream from inside its callbacks.
#include "streams/Registries.h"
#include <thread>

#include "tests/streams/StreamTestSupport.h"

namespace stream_test {
namespace {

TEST_F(StreamTest, SendBeforeAdviseWritesNothing) {
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    const Bytes out{0x80, 0x00, 0x03};
    EXPECT_EQ(stream->Send(3, out.data()), MM_E_NOT_ADVISED);
    EXPECT_TRUE(sim::PhoneReceive(Phone, ObexInterface).empty());
    EXPECT_EQ(stream->Release(), 0u);
    ExpectLog(LogPair(MM_E_NOT_ADVISED, 0));
}

TEST_F(StreamTest, FramesBeforeAdviseAreDropped) {
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    sim::PhoneSend(Phone, ObexInterface, Obex(0x10, 4));
    // The reader has taken the chunk once it waits with its next read.
    ASSERT_TRUE(sim::WaitPendingRequests(Phone, ObexInterface, sim::RequestKind::Read, 1, 10000));
    StreamHost host;
    ASSERT_EQ(stream->Advise(&host), S_OK);
    const Bytes later = Obex(0x20, 5);
    sim::PhoneSend(Phone, ObexInterface, later);
    ASSERT_TRUE(host.WaitFrames(1));
    EXPECT_EQ(host.TakenFrames(), std::vector<Bytes>{later});
    EXPECT_EQ(stream->Close(), S_OK);
    EXPECT_EQ(stream->Release(), 0u);
}

TEST_F(StreamTest, AdviseRulesAndSendAfterClose) {
    StreamHost first, second;
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->Advise(nullptr), MM_E_INVALIDARG);
    ASSERT_EQ(stream->Advise(&first), S_OK);
    EXPECT_EQ(stream->Advise(&second), MM_E_ALREADY_ADVISED);
    EXPECT_EQ(second.ReferenceCount(), 0);
    const Bytes packet = Obex(0x80, 3);
    sim::PhoneSend(Phone, ObexInterface, packet);
    ASSERT_TRUE(first.WaitFrames(1));
    EXPECT_EQ(stream->Close(), S_OK);
    EXPECT_EQ(first.ReferenceCount(), 0);
    EXPECT_EQ(stream->Close(), S_OK);
    ASSERT_EQ(stream->Advise(&second), S_OK);
    EXPECT_EQ(stream->Send(3, packet.data()), MM_E_WRITE_FAILED);
    EXPECT_EQ(stream->Send(0, packet.data()), MM_E_INVALIDARG);
    EXPECT_EQ(stream->Send(3, nullptr), MM_E_INVALIDARG);
    EXPECT_EQ(stream->Release(), 0u);
    EXPECT_EQ(second.ReferenceCount(), 0) << "the last Release closes an advised stream";
    EXPECT_EQ(first.LostCount() + second.LostCount(), 0);
    ExpectLog(LogPair(MM_E_INVALIDARG, 0));
    ExpectLog(LogPair(MM_E_ALREADY_ADVISED, 0));
    ExpectLog(LogPair(MM_E_WRITE_FAILED, 0));
}

TEST_F(StreamTest, InformationInEveryState) {
    IDataStreamMM* stream = OpenDirect(5);
    ASSERT_NE(stream, nullptr);
    MM_STREAM_INFO info{};
    EXPECT_EQ(stream->GetInfo(nullptr), MM_E_INVALIDARG);
    ASSERT_EQ(stream->GetInfo(&info), S_OK);
    EXPECT_EQ(info.MediaType, 3u);
    EXPECT_EQ(info.Service, 5u);
    EXPECT_EQ(info.DeviceId, 0x3001);
    EXPECT_EQ(info.FixedWord, 0xFF00);
    EXPECT_EQ(stream->Close(), S_OK);
    ASSERT_EQ(stream->GetInfo(&info), S_OK);
    EXPECT_EQ(info.MediaType, 3u);
    EXPECT_EQ(info.Service, 255u);
    EXPECT_EQ(info.DeviceId, 0x3001);
    EXPECT_EQ(info.FixedWord, 0xFF00);
    EXPECT_EQ(stream->Release(), 0u);
}

TEST_F(StreamTest, QueryInterfaceAnswersItsTwoInterfaces) {
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(stream->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    IUnknown* again = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(unknown, again);
    void* other = &again;
    EXPECT_EQ(stream->QueryInterface(IID_IMediaMM, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(again->Release(), 2u);
    EXPECT_EQ(unknown->Release(), 1u);
    EXPECT_EQ(stream->Release(), 0u);
}

TEST_F(StreamTest, ReleaseWithoutCloseEndsEverythingWithoutALossReport) {
    StreamHost host;
    IDataStreamMM* stream = OpenDirect(3);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Advise(&host), S_OK);
    ASSERT_TRUE(WaitReading(SyncInterface));
    EXPECT_EQ(stream->Release(), 0u);
    EXPECT_EQ(sim::OpenDeviceFiles(), 0u);
    EXPECT_EQ(sim::PendingRequests(Phone, SyncInterface, sim::RequestKind::Read), 0u);
    EXPECT_EQ(sim::RemovalEvents(Phone), 0u);
    EXPECT_EQ(host.ReferenceCount(), 0);
    EXPECT_EQ(host.LostCount(), 0);
}

TEST_F(StreamTest, MediaStopClosesTheStreamAndReportsTheLoss) {
    StreamHost host;
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Advise(&host), S_OK);
    EXPECT_EQ(CloseAllConnections(), S_OK);
    EXPECT_EQ(host.LostCount(), 1);
    EXPECT_EQ(sim::OpenDeviceFiles(), 0u);
    MM_STREAM_INFO info{};
    ASSERT_EQ(stream->GetInfo(&info), S_OK);
    EXPECT_EQ(info.Service, 255u);
    EXPECT_EQ(stream->Release(), 0u);
}

// The host closes or drops the stream from inside a frame or a loss report, on the reader
// thread: nothing waits for its own thread (with the time scale raised a wait for
// itself would last for hours), no further call reaches the callback, and the stream goes.
TEST_F(StreamTest, CloseAndReleaseFromInsideTheCallbacks) {
    enum class Action { CloseInFrame, ReleaseInFrame, ReleaseInLoss, ReleaseInStopLoss };
    for (Action action : {Action::CloseInFrame, Action::ReleaseInFrame, Action::ReleaseInLoss,
                          Action::ReleaseInStopLoss}) {
        SCOPED_TRACE(static_cast<int>(action));
        sim::Reset();
        SetUp();
        winapi::SetTimeScale(1000.0);
        StreamHost host;
        IDataStreamMM* stream = OpenDirect(1);
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(stream->Advise(&host), S_OK);
        Signal done;
        bool released = false;
        host.OnData = [&](DWORD, const BYTE*) {
            if (action == Action::CloseInFrame) {
                EXPECT_EQ(stream->Close(), S_OK);
            } else if (action == Action::ReleaseInFrame) {
                EXPECT_EQ(stream->Release(), 0u);
                released = true;
            }
            done.Set();
        };
        host.OnLost = [&] {
            if (action == Action::ReleaseInLoss || action == Action::ReleaseInStopLoss) {
                // The media's stop holds the stream for its call; the stream's own threads
                // hold only its memory.
                const ULONG left = action == Action::ReleaseInStopLoss ? 1u : 0u;
                if (!released) {
                    EXPECT_EQ(stream->Release(), left);
                }
                released = true;
                done.Set();
            }
        };
        if (action == Action::ReleaseInStopLoss) {
            EXPECT_EQ(CloseAllConnections(), S_OK);
        } else if (action == Action::ReleaseInLoss) {
            ASSERT_TRUE(WaitReading(ObexInterface));
            sim::UnplugPhone(Phone);
        } else {
            // Three frames in one chunk: nothing after the first reaches the host.
            sim::PhoneSend(Phone, ObexInterface, Bytes{0x80, 0, 3, 0x81, 0, 3, 0x82, 0, 3});
        }
        ASSERT_TRUE(done.Wait());
        if (!released) {
            EXPECT_EQ(stream->Release(), 0u);
        }
        for (int i = 0;
             i < 2000 && (sim::Handles() != HandlesBefore() || host.ReferenceCount() != 0); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(host.ReferenceCount(), 0);
        EXPECT_EQ(host.CallsWithoutReference(), 0);
        if (action == Action::CloseInFrame || action == Action::ReleaseInFrame) {
            EXPECT_EQ(host.TakenFrames().size(), 1u);
        }
        winapi::SetTimeScale(1.0);
        EXPECT_EQ(sim::OpenDeviceFiles(), 0u);
        EXPECT_EQ(sim::Handles(), HandlesBefore());
    }
}

}  // namespace
}  // namespace stream_test
