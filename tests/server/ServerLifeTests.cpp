// Server mode as hostile hosts drive it: the host stops server mode or the media from inside
// IncomingConnection, on the reader thread or on another one it waits for, and keeps the
// stream; a loss report that stops server mode while another host thread starts it; a Close
// of a phone-started stream while a frame is in the host.
#include <atomic>

#include "tests/server/ServerTestSupport.h"

namespace server_test {
namespace {

using stream_test::Bounded;
using stream_test::Signal;

// A sink whose first QueryInterface waits until it is told to go on.
class HeldSink : public ServerSink {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!Entered.IsSet()) {
            Entered.Set();
            EXPECT_TRUE(GoOn.Wait());
        }
        return ServerSink::QueryInterface(iid, out);
    }
    Signal Entered, GoOn;
};

class ServerLife : public ServerTest {
protected:
    void Listen() {
        Start();
        DeviceId = Plug(ServerPhone(0x0101), &Phone);
        ASSERT_EQ(Server->StartServer(3, &Sink), S_OK);
        ASSERT_TRUE(WaitListening(Phone));
    }

    sim::PhoneId Phone = 0;
    WORD DeviceId = 0;
    StreamHost Events;
    IDataStreamMM* Kept = nullptr;
    // Outlives the media's stop, which waits for a start under way on another thread.
    HeldSink Held;
};

// Inside IncomingConnection the host ends server mode (the phone has left the list) or the
// media, on the reader thread or on a thread it waits for, then keeps the stream it was
// handed: the stream stays valid for the whole call and goes with the host's last Release.
TEST_F(ServerLife, TheStreamHandedOverStaysValidForTheWholeCall) {
    enum class Stop { StopServer, Uninitialize };
    for (Stop stop : {Stop::StopServer, Stop::Uninitialize}) {
        for (bool onReader : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << (stop == Stop::StopServer ? "StopServer" : "Uninitialize")
                         << (onReader ? " on the reader" : " on another thread"));
            if (Media->IsRunning()) {
                ASSERT_EQ(Object->Media->Uninitialize(), S_OK);
            }
            Listen();
            StreamHost events;
            IDataStreamMM* kept = nullptr;
            MM_STREAM_INFO info{};
            Sink.OnIncoming = [&](DWORD, IDataStreamMM* stream) {
                EXPECT_EQ(stream->Advise(&events), S_OK);
                auto end = [&] {
                    if (stop == Stop::StopServer) {
                        EXPECT_EQ(Server->StopServer(3), S_OK);
                    } else {
                        EXPECT_EQ(Object->Media->Uninitialize(), S_OK);
                    }
                };
                if (onReader) {
                    end();
                } else {
                    std::thread other(end);
                    other.join();
                }
                EXPECT_GE(stream->AddRef(), 1u) << "a stream in the host's hands was let go";
                kept = stream;
                EXPECT_EQ(stream->GetInfo(&info), S_OK);
            };
            if (stop == Stop::StopServer) Media->Forget(DeviceId);
            const std::size_t before = Sink.Taken().size();
            sim::PhoneSend(Phone, ClientIndex, Obex(0x80, 4));
            ASSERT_TRUE(Sink.WaitIncoming(before + 1));
            ASSERT_TRUE(WaitUntil([&] { return events.LostCount() > 0; }));
            ASSERT_NE(kept, nullptr);
            EXPECT_EQ(info.Service, 255u) << "closed, and still answering";
            EXPECT_EQ(events.LostCount(), 1);
            // The reader thread may still be on its way out of the hand-over, holding the
            // stream until it is; then the stream goes with its callback.
            EXPECT_LE(kept->Release(), 1u);
            EXPECT_TRUE(WaitUntil([&] { return events.ReferenceCount() == 0; }));
            EXPECT_EQ(events.CallsWithoutReference, 0);
            Sink.OnIncoming = nullptr;
            sim::UnplugPhone(Phone);
        }
    }
}

// One host thread starts server mode for two phones and waits inside the first sink query;
// another stops the media, and the loss report of a host-started stream stops server mode
// and lets the first thread go on. Neither waits for a lock that the other holds.
TEST_F(ServerLife, StoppingServerModeFromALossReportWhileAnotherThreadStartsIt) {
    Start();
    const WORD first = Plug(ServerPhone(0x0101));
    Plug(ServerPhone(0x0102));
    IDataStreamMM* stream = nullptr;
    ASSERT_EQ(Object->Media->OpenStream(first, 1, &stream), S_OK);
    HeldSink& sink = Held;
    Events.OnLost = [&] {
        sink.GoOn.Set();
        EXPECT_EQ(Server->StopServer(3), S_OK);
    };
    ASSERT_EQ(stream->Advise(&Events), S_OK);
    std::thread starter([&] { (void)Server->StartServer(3, &sink); });
    ASSERT_TRUE(sink.Entered.Wait());
    Bounded([&] { EXPECT_EQ(Object->Media->Uninitialize(), S_OK); });
    sink.GoOn.Set();
    Bounded([&] { starter.join(); });
    EXPECT_EQ(Events.LostCount(), 1);
    EXPECT_EQ(stream->Release(), 0u);
}

// The host closes a phone-started stream on its own thread while a frame is in the host on
// the reader thread: Close returns once that call is over.
TEST_F(ServerLife, CloseOfAPhoneStartedStreamWaitsForTheFrameInTheHost) {
    Listen();
    Sink.OnIncoming = [&](DWORD, IDataStreamMM* stream) {
        stream->AddRef();
        Kept = stream;
        EXPECT_EQ(stream->Advise(&Events), S_OK);
    };
    winapi::SetTimeScale(1.0);  // Close may wait the whole call out
    Signal inFrame, closeReturned;
    std::atomic<bool> returnedInside{false};
    Events.OnData = [&](DWORD, const BYTE*) {
        inFrame.Set();
        if (closeReturned.WaitFor(std::chrono::milliseconds(300))) returnedInside = true;
    };
    sim::PhoneSend(Phone, ClientIndex, Obex(0x80, 4));
    ASSERT_TRUE(inFrame.Wait());
    EXPECT_EQ(Kept->Close(), S_OK);
    closeReturned.Set();
    EXPECT_FALSE(returnedInside) << "Close returned while the frame was in the host";
    EXPECT_EQ(Events.ReferenceCount(), 0);
    EXPECT_EQ(Kept->Release(), 1u);
    winapi::SetTimeScale(0.01);
}

}  // namespace
}  // namespace server_test
