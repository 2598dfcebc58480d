// Host calls that cross the media's stop: a StartServer or an OpenStream caught inside its
// open (pinned by holding the stream's thread creation) while another host thread runs
// Uninitialize, and a host that reconnects from inside the loss report of the stop. Whatever
// the order, once Uninitialize returns nothing of the old run listens, holds the host's sink
// or keeps a device file open, and the next run starts clean.
#include <atomic>
#include <thread>

#include "module/Exports.h"
#include "tests/server/ServerTestSupport.h"

namespace server_test {
namespace {

using stream_test::Bounded;

class StopRace : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        Start();
        DeviceId = Plug(ServerPhone(0x0101), &Phone);
    }
    void TearDown() override {
        sim::ReleaseCalls(sim::Call::CreateThread);
        ServerTest::TearDown();
    }
    bool Initialized() {
        MM_MEDIA_INFO info{};
        if (FAILED(Object->Media->GetMediaInfo(&info))) return false;
        SysFreeString(info.DisplayName);
        return info.Initialized != 0;
    }
    // Runs `call` on a thread of its own while its stream's threads are held from starting,
    // then Uninitialize on another; lets the threads start once the stop is under way (or
    // over), and waits for both.
    template <class Call>
    void AcrossUninitialize(Call call) {
        sim::HoldCalls(sim::Call::CreateThread);
        std::thread caller(call);
        ASSERT_TRUE(sim::WaitHeldCalls(sim::Call::CreateThread, 1, 10000));
        std::thread stopper([&] { EXPECT_EQ(Object->Media->Uninitialize(), S_OK); });
        EXPECT_TRUE(WaitUntil([&] { return !Initialized(); }));
        sim::ReleaseCalls(sim::Call::CreateThread);
        Bounded([&] {
            caller.join();
            stopper.join();
        });
    }

    sim::PhoneId Phone = 0;
    WORD DeviceId = 0;
    StreamHost Events;
};

TEST_F(StopRace, AStartServerThatMeetsUninitializeLeavesNothingBehind) {
    HRESULT started = E_FAIL;
    AcrossUninitialize([&] { started = Server->StartServer(3, &Sink); });
    EXPECT_TRUE(started == S_OK || started == NotInitialized) << std::hex << started;
    EXPECT_EQ(sim::OpenDeviceFiles(), 0u) << "the client interface still listens";
    EXPECT_EQ(Sink.ReferenceCount(), 0) << "the media still holds the sink";
    EXPECT_TRUE(Sink.Taken().empty());

    // The next run makes its own listening stream, and what it hands over works.
    const std::size_t before = Host.Events().size();
    Start();
    ASSERT_TRUE(Host.WaitForEvents(before + 1)) << "the phone listed again";
    Sink.OnIncoming = [&](DWORD, IDataStreamMM* stream) {
        EXPECT_EQ(stream->Advise(&Events), S_OK);
    };
    ASSERT_EQ(Server->StartServer(3, &Sink), S_OK);
    EXPECT_EQ(Sink.ReferenceCount(), 1) << "a new object for the phone";
    ASSERT_TRUE(WaitListening(Phone));
    sim::PhoneSend(Phone, ClientIndex, Obex(0x80, 4));
    ASSERT_TRUE(Sink.WaitIncoming(1));
    ASSERT_TRUE(Events.WaitFrames(1));
    sim::UnplugPhone(Phone);
    EXPECT_TRUE(Events.WaitLost());
}

// The phone leaves the list (it stays plugged) and StopServer runs while a StartServer is
// inside the open of that phone's listening stream: the late object is not kept.
TEST_F(StopRace, AStartServerThatMeetsStopServerKeepsNothingForThePhoneThatLeft) {
    sim::HoldCalls(sim::Call::CreateThread);
    HRESULT started = E_FAIL;
    std::thread starter([&] { started = Server->StartServer(3, &Sink); });
    ASSERT_TRUE(sim::WaitHeldCalls(sim::Call::CreateThread, 1, 10000));
    Media->Forget(DeviceId);
    EXPECT_EQ(Server->StopServer(3), S_OK);
    sim::ReleaseCalls(sim::Call::CreateThread);
    Bounded([&] { starter.join(); });
    EXPECT_EQ(started, S_OK);
    EXPECT_EQ(sim::OpenDeviceFiles(), 0u) << "the client interface still listens";
    EXPECT_EQ(Sink.ReferenceCount(), 0);
}

TEST_F(StopRace, AnOpenStreamThatMeetsUninitializeGivesNoStream) {
    HRESULT opened = E_FAIL;
    IDataStreamMM* stream = nullptr;
    AcrossUninitialize([&] { opened = Object->Media->OpenStream(DeviceId, 1, &stream); });
    EXPECT_EQ(opened, NotInitialized);
    EXPECT_EQ(stream, nullptr);
    if (stream != nullptr) stream->Release();
    EXPECT_EQ(sim::OpenDeviceFiles(), 0u);
}

// The host reconnects, and starts server mode, from inside the ConnectionLost that
// Uninitialize reports on its own thread.
TEST_F(StopRace, ReconnectingFromInsideTheStopsLossReportIsRefused) {
    IDataStreamMM* stream = nullptr;
    ASSERT_EQ(Object->Media->OpenStream(DeviceId, 1, &stream), S_OK);
    HRESULT reopened = E_FAIL, started = E_FAIL;
    IDataStreamMM* again = nullptr;
    Events.OnLost = [&] {
        reopened = Object->Media->OpenStream(DeviceId, 1, &again);
        started = Server->StartServer(3, &Sink);
    };
    ASSERT_EQ(stream->Advise(&Events), S_OK);
    ASSERT_EQ(Object->Media->Uninitialize(), S_OK);
    EXPECT_EQ(Events.LostCount(), 1);
    EXPECT_EQ(reopened, NotInitialized);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(started, NotInitialized);
    EXPECT_EQ(sim::OpenDeviceFiles(), 0u) << "a stream opened during the stop stayed open";
    EXPECT_EQ(Sink.ReferenceCount(), 0);
    if (again != nullptr) again->Release();
    EXPECT_EQ(stream->Release(), 0u);
}

// A sink whose AddRef takes the host's own lock, and says when it waits for it.
class LockingSink : public ServerSink {
public:
    ULONG STDMETHODCALLTYPE AddRef() override {
        if (Watching) Entered.Set();
        std::lock_guard<std::mutex> lock(HostLock);
        return ServerSink::AddRef();
    }
    std::mutex HostLock;
    std::atomic<bool> Watching{false};
    stream_test::Signal Entered;
};

// The phone's first data reaches the module while the host, holding its own lock, stops the
// media: the hand-over runs no code of the host under a lock of the module, so neither waits
// for the other.
TEST_F(StopRace, AHostWhoseAddRefTakesItsLockStopsTheMediaDuringTheHandOver) {
    LockingSink sink;
    ASSERT_EQ(Server->StartServer(3, &sink), S_OK);
    ASSERT_TRUE(WaitListening(Phone));
    {
        std::lock_guard<std::mutex> held(sink.HostLock);
        sink.Watching = true;
        sim::PhoneSend(Phone, ClientIndex, Obex(0x80, 4));
        // Either the reader wants the host's lock now, or the hand-over is over already.
        EXPECT_TRUE(WaitUntil([&] { return sink.Entered.IsSet() || !sink.Taken().empty(); }));
        Bounded([&] { EXPECT_EQ(Object->Media->Uninitialize(), S_OK); });
    }
    EXPECT_TRUE(WaitUntil([&] { return sink.ReferenceCount() == 0; }));
}

// The module stays loaded while the host holds any of its objects: the media, or a stream
// that outlives the media's last reference.
TEST_F(StopRace, DllCanUnloadNowWaitsForTheLastObject) {
    IDataStreamMM* stream = nullptr;
    ASSERT_EQ(Object->Media->OpenStream(DeviceId, 1, &stream), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    ASSERT_EQ(Object->Media->Uninitialize(), S_OK);
    Object.reset();
    Media = nullptr;
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "the host still holds the stream";
    EXPECT_EQ(stream->Release(), 0u);
    EXPECT_TRUE(WaitUntil([] { return sim::Threads() == 0; }));
    EXPECT_TRUE(WaitUntil([] { return DllCanUnloadNow() == S_OK; }));
}

}  // namespace
}  // namespace server_test
