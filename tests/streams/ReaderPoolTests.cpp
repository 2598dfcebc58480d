// Many streams on the shared reader threads: a host that blocks inside one stream's
// notification holds up no other stream of its wait group; streams beyond one group echo,
// close from inside their own frames, are released inside their loss and lose their phone
// mid-read; the pool's threads end once the last stream closed from inside its own frame was
// released; and a thread that cannot be made leaves no stream unwatched (the open that needed
// it fails, or the frames wait and come once a thread can be had).
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "streams/ReaderPool.h"
#include "tests/streams/StreamTestSupport.h"

namespace stream_test {
namespace {

// A stream's host, owned by its test stream.
class PoolHost final : public StreamHost {};

// Phones of PoolPhoneInterfaces plain interfaces each, every interface one stream.
constexpr std::size_t PoolPhoneInterfaces = 20;

class ReaderPoolTest : public StreamTest {
protected:
    void TearDown() override {
        for (auto& stream : Streams) {
            if (stream.Object != nullptr) stream.Object->Release();
        }
        Streams.clear();
        StreamTest::TearDown();
    }

    struct CStream {
        sim::PhoneId Phone = 0;
        std::size_t Interface = 0;
        IDataStreamMM* Object = nullptr;
        std::unique_ptr<PoolHost> Host = std::make_unique<PoolHost>();
    };

    sim::PhoneId PlugPoolPhone() {
        sim::PhoneSpec layout;
        layout.Vendor = 0x0421;
        layout.Product = 0x0600;
        const std::string serial = std::to_string(PoolPhones.size() + 1);
        layout.ParentInstance = "5&POOL&0&" + serial;
        layout.ParentIdPrefix = "7&P00L&" + serial;
        for (std::size_t i = 0; i < PoolPhoneInterfaces; ++i) {
            sim::InterfaceSpec entry;
            entry.InterfaceNumber = static_cast<unsigned>(i);
            entry.InterfaceClass = GUID_PHONE_INTERFACE;
            layout.Interfaces.push_back(entry);
        }
        layout.Start = sim::PhoneStart::AllAtOnce();
        PoolPhones.push_back(sim::PlugPhone(layout));
        return PoolPhones.back();
    }

    // Opens a stream on the next free interface of the pool's phones (a new phone when the
    // last is full), with its host advised; null when the open failed (`result` says why).
    CStream* OpenNext(HRESULT* result = nullptr) {
        const std::size_t index = Streams.size();
        if (index % PoolPhoneInterfaces == 0 && PoolPhones.size() <= index / PoolPhoneInterfaces) {
            PlugPoolPhone();
        }
        CStream stream;
        stream.Phone = PoolPhones[index / PoolPhoneInterfaces];
        stream.Interface = index % PoolPhoneInterfaces;
        DEVICE_DESCRIPTION description;
        description.Key = "VID_0421&PID_0600\\POOL&" + std::to_string(index);
        description.ObexPath = sim::InterfacePath(stream.Phone, stream.Interface);
        description.IdentifiedByQuery = true;
        stream.Object = OpenDirect(1, description, result);
        if (stream.Object == nullptr) return nullptr;
        EXPECT_EQ(stream.Object->Advise(stream.Host.get()), S_OK);
        Streams.push_back(std::move(stream));
        return &Streams.back();
    }
    bool WaitStreamReading(const CStream& stream) {
        return sim::WaitPendingRequests(stream.Phone, stream.Interface, sim::RequestKind::Read, 1,
                                        10000);
    }
    // Until the stream's reader collected what the phone sent and issued no read since.
    bool WaitReadTaken(const CStream& stream) {
        return WaitUntilTrue([&] {
            return sim::PendingRequests(stream.Phone, stream.Interface, sim::RequestKind::Read) ==
                   0;
        });
    }
    void Release(CStream& stream) {
        EXPECT_EQ(stream.Object->Release(), 0u);
        stream.Object = nullptr;
    }

    std::vector<sim::PhoneId> PoolPhones;
    std::deque<CStream> Streams;  // a stream keeps its place as others open
};

// Stream A's host blocks in DataReceived until the test lets it go; meanwhile every other
// stream of A's wait group and beyond does what the case says, to the end. Then A's frame
// comes back out of the host and A goes on.
TEST_F(ReaderPoolTest, AHostBlockedInOneStreamsFrameHoldsUpNoOtherStream) {
    enum class Others { Receive, CloseFromTheTest, LoseThePhone };
    struct Case {
        const char* Name;
        Others What;
    };
    // More than one wait group beside A, so that A's group is full.
    const std::size_t others = 2 * CReaderPool::GroupMembers;
    for (const Case& c : {Case{"the others receive", Others::Receive},
                          Case{"the others are closed", Others::CloseFromTheTest},
                          Case{"the others' phones leave", Others::LoseThePhone}}) {
        SCOPED_TRACE(c.Name);
        // A alone on the fixture's own phone, so the others' phones can leave without it.
        StreamHost blockedHost;
        Signal inside;
        Signal release;
        blockedHost.OnData = [&](DWORD, const BYTE*) {
            inside.Set();
            ASSERT_TRUE(release.Wait());
        };
        IDataStreamMM* blocked = OpenDirect(1);
        ASSERT_NE(blocked, nullptr);
        ASSERT_EQ(blocked->Advise(&blockedHost), S_OK);
        for (std::size_t i = 0; i < others; ++i) ASSERT_NE(OpenNext(), nullptr);
        ASSERT_TRUE(WaitReading(ObexInterface));
        for (const CStream& stream : Streams) ASSERT_TRUE(WaitStreamReading(stream));

        const Bytes frame = Obex(0x80, 6);
        sim::PhoneSend(Phone, ObexInterface, frame);
        ASSERT_TRUE(inside.Wait());
        switch (c.What) {
            case Others::Receive:
                for (const CStream& stream : Streams) sim::PhoneSend(stream.Phone, stream.Interface, frame);
                for (const CStream& stream : Streams) {
                    ASSERT_TRUE(stream.Host->WaitFrames(1)) << stream.Interface;
                    EXPECT_EQ(stream.Host->TakenFrames(), std::vector<Bytes>{frame});
                }
                break;
            case Others::CloseFromTheTest:
                for (const CStream& stream : Streams) EXPECT_EQ(stream.Object->Close(), S_OK);
                // Each close found its reader done and the file free within its budget.
                for (const CStream& stream : Streams) {
                    EXPECT_EQ(sim::OpenFiles(stream.Phone, stream.Interface), 0u);
                }
                break;
            case Others::LoseThePhone:
                for (sim::PhoneId phone : PoolPhones) sim::UnplugPhone(phone);
                for (const CStream& stream : Streams) {
                    ASSERT_TRUE(stream.Host->WaitLost()) << stream.Interface;
                }
                break;
        }
        release.Set();
        ASSERT_TRUE(blockedHost.WaitFrames(1));
        // A reads on.
        sim::PhoneSend(Phone, ObexInterface, frame);
        ASSERT_TRUE(blockedHost.WaitFrames(2));
        EXPECT_EQ(blocked->Close(), S_OK);
        EXPECT_EQ(blockedHost.LostCount(), 0);
        EXPECT_EQ(blocked->Release(), 0u);
        for (CStream& stream : Streams) {
            EXPECT_EQ(stream.Host->OverlappingCalls(), 0);
            Release(stream);
        }
        Streams.clear();
        PoolPhones.clear();
        // The next case counts from a machine whose pool has ended.
        ASSERT_TRUE(WaitUntilTrue([] { return sim::Threads() == 0; }));
        sim::Reset();
        StreamTest::SetUp();
    }
}

// Streams of several wait groups, each with a habit of its own: one echoes from inside its
// frame, one closes from inside its frame, one is released by the host inside its loss, one
// just reads. Every phone then leaves with the reads pending.
TEST_F(ReaderPoolTest, ManyStreamsEchoCloseAndLoseTheirPhoneEachInItsOwnWay) {
    enum class Habit { Echo, CloseInFrame, ReleaseInLoss, Read, Habits };
    const std::size_t count = 200;
    for (std::size_t i = 0; i < count; ++i) {
        CStream* stream = OpenNext();
        ASSERT_NE(stream, nullptr) << i;
        IDataStreamMM* object = stream->Object;
        switch (static_cast<Habit>(i % static_cast<std::size_t>(Habit::Habits))) {
            case Habit::Echo:
                stream->Host->OnData = [object](DWORD length, const BYTE* bytes) {
                    EXPECT_EQ(object->Send(length, bytes), S_OK);
                };
                break;
            case Habit::CloseInFrame:
                stream->Host->OnData = [object](DWORD, const BYTE*) {
                    EXPECT_EQ(object->Close(), S_OK);
                };
                break;
            case Habit::ReleaseInLoss: {
                // The host's only reference goes inside the loss.
                stream->Host->OnLost = [stream] {
                    EXPECT_EQ(stream->Object->Release(), 0u);
                    stream->Object = nullptr;
                };
                break;
            }
            default:
                break;
        }
    }
    for (const CStream& stream : Streams) ASSERT_TRUE(WaitStreamReading(stream));
    // Idle streams cost no thread of their own: one waits for each group.
    const std::size_t groups = (count + CReaderPool::GroupMembers - 1) / CReaderPool::GroupMembers;
    EXPECT_LE(sim::Threads(), groups + CReaderPool::IdleThreads);

    for (std::size_t i = 0; i < Streams.size(); ++i) {
        const CStream& stream = Streams[i];
        sim::PhoneSend(stream.Phone, stream.Interface, Obex(0x80, static_cast<DWORD>(4 + i % 50)));
    }
    for (std::size_t i = 0; i < Streams.size(); ++i) {
        const CStream& stream = Streams[i];
        const Bytes frame = Obex(0x80, static_cast<DWORD>(4 + i % 50));
        ASSERT_TRUE(stream.Host->WaitFrames(1)) << i;
        EXPECT_EQ(stream.Host->TakenFrames(), std::vector<Bytes>{frame}) << i;
        const auto habit = static_cast<Habit>(i % static_cast<std::size_t>(Habit::Habits));
        if (habit == Habit::Echo) {
            ASSERT_TRUE(sim::PhoneWaitReceived(stream.Phone, stream.Interface, frame.size(), 10000))
                << i;
            EXPECT_EQ(sim::PhoneReceive(stream.Phone, stream.Interface), frame) << i;
        }
        if (habit == Habit::CloseInFrame) {
            ASSERT_TRUE(WaitUntilTrue([&] { return sim::OpenFiles(stream.Phone, stream.Interface) == 0; }))
                << i;
        } else {
            ASSERT_TRUE(WaitStreamReading(stream)) << i;
        }
    }
    for (sim::PhoneId phone : PoolPhones) sim::UnplugPhone(phone);
    for (std::size_t i = 0; i < Streams.size(); ++i) {
        CStream& stream = Streams[i];
        const auto habit = static_cast<Habit>(i % static_cast<std::size_t>(Habit::Habits));
        if (habit == Habit::CloseInFrame) {
            EXPECT_EQ(stream.Host->LostCount(), 0) << i;
        } else {
            ASSERT_TRUE(stream.Host->WaitLost()) << i;
        }
        EXPECT_EQ(stream.Host->OverlappingCalls(), 0) << i;
        if (habit == Habit::ReleaseInLoss) {
            ASSERT_TRUE(WaitUntilTrue([&] { return stream.Host->ReferenceCount() == 0; })) << i;
            continue;
        }
        EXPECT_EQ(stream.Object->Close(), S_OK);
        EXPECT_EQ(stream.Host->LostCount(), habit == Habit::CloseInFrame ? 0 : 1) << i;
        Release(stream);
    }
    // With the last stream gone, so are the pool's threads.
    EXPECT_TRUE(WaitUntilTrue([] { return sim::Threads() == 0; }));
}

// The last open stream closes from inside its own frame and the host lets it go there too:
// the thread in that frame is the pool's last, and it ends with no stream left.
TEST_F(ReaderPoolTest, ThePoolsThreadsEndWithTheLastStreamReleasedInsideItsOwnFrame) {
    StreamHost host;
    IDataStreamMM* stream = OpenDirect(1);
    ASSERT_NE(stream, nullptr);
    Signal released;
    host.OnData = [&](DWORD, const BYTE*) {
        EXPECT_EQ(stream->Close(), S_OK);
        EXPECT_EQ(stream->Release(), 0u);
        released.Set();
    };
    ASSERT_EQ(stream->Advise(&host), S_OK);
    ASSERT_TRUE(WaitReading(ObexInterface));
    EXPECT_GT(sim::Threads(), 0u);
    sim::PhoneSend(Phone, ObexInterface, Obex(0x80, 4));
    ASSERT_TRUE(released.Wait());
    EXPECT_TRUE(WaitUntilTrue([] { return sim::Threads() == 0; }));
    EXPECT_TRUE(WaitUntilTrue([&] { return host.ReferenceCount() == 0; }));
}

// No thread can be made: the open that needs a new one fails and leaves nothing behind, and the
// next open, once threads can be made again, works.
TEST_F(ReaderPoolTest, AnOpenThatGetsNoThreadFailsAndLeavesNothing) {
    ExpectLog(LogPair(MM_E_OPEN_FAILED, DetailNone));
    ExpectLog(LogPair(MM_E_OPEN_FAILED, DetailStreamOpenThreads));
    sim::FailCalls(sim::Call::CreateThread, ERROR_NOT_ENOUGH_MEMORY);
    HRESULT result = S_OK;
    EXPECT_EQ(OpenNext(&result), nullptr);
    EXPECT_EQ(result, MM_E_OPEN_FAILED);
    EXPECT_EQ(sim::OpenDeviceFiles(), 0u);
    EXPECT_EQ(sim::Threads(), 0u);
    CStream* stream = OpenNext(&result);
    ASSERT_NE(stream, nullptr) << std::hex << result;
    ASSERT_TRUE(WaitStreamReading(*stream));
    const Bytes frame = Obex(0x80, 5);
    sim::PhoneSend(stream->Phone, stream->Interface, frame);
    ASSERT_TRUE(stream->Host->WaitFrames(1));
}

// Three streams share a group's one thread, and no other thread can be made. A frame for the
// first is kept, not delivered on the group's only waiting thread; the other streams are
// still watched: the second's close ends its reader and frees its file. Once a thread can be
// made, the kept frame comes and the streams read on to their phone's loss; or, when the
// phone left while no thread could be had, the kept loss comes (the frame that met the
// removal is not delivered), once.
TEST_F(ReaderPoolTest, FramesAndLossesWaitForAThreadAndNoStreamGoesUnwatched) {
    for (const bool leavesMeanwhile : {false, true}) {
        SCOPED_TRACE(leavesMeanwhile ? "the phone leaves meanwhile" : "the phone stays");
        // One group and its one thread, no idle one: after the first thread none can be
        // made, so an open that meets the leader inside a turn (it would need a new leader)
        // fails and is tried again.
        ExpectLog(LogPair(MM_E_OPEN_FAILED, DetailNone));
        ExpectLog(LogPair(MM_E_OPEN_FAILED, DetailStreamOpenThreads));
        sim::FailCalls(sim::Call::CreateThread, ERROR_NOT_ENOUGH_MEMORY, 1, 1000000);
        auto openReading = [this]() -> CStream* {
            for (int attempt = 0; attempt < 1000; ++attempt) {
                HRESULT result = S_OK;
                CStream* stream = OpenNext(&result);
                if (stream != nullptr) return WaitStreamReading(*stream) ? stream : nullptr;
                EXPECT_EQ(result, MM_E_OPEN_FAILED);
            }
            return nullptr;
        };
        CStream* first = openReading();
        ASSERT_NE(first, nullptr);
        CStream* second = openReading();
        ASSERT_NE(second, nullptr);
        CStream* third = openReading();
        ASSERT_NE(third, nullptr);
        ASSERT_EQ(sim::Threads(), 1u);

        const Bytes frame = Obex(0x80, 7);
        sim::PhoneSend(first->Phone, first->Interface, frame);
        ASSERT_TRUE(WaitReadTaken(*first));
        // The second stream's close is served by the group's thread meanwhile.
        EXPECT_EQ(second->Object->Close(), S_OK);
        EXPECT_EQ(sim::OpenFiles(second->Phone, second->Interface), 0u);
        EXPECT_EQ(first->Host->TakenFrames().size(), 0u) << "delivered with nobody else waiting";
        if (leavesMeanwhile) sim::UnplugPhone(first->Phone);

        sim::FailCalls(sim::Call::CreateThread, 0);
        if (!leavesMeanwhile) {
            ASSERT_TRUE(first->Host->WaitFrames(1));
            EXPECT_EQ(first->Host->TakenFrames(), std::vector<Bytes>{frame});
            ASSERT_TRUE(WaitStreamReading(*first));
            sim::UnplugPhone(first->Phone);
        }
        ASSERT_TRUE(first->Host->WaitLost());
        ASSERT_TRUE(third->Host->WaitLost());
        EXPECT_EQ(first->Host->TakenFrames().size(), leavesMeanwhile ? 0u : 1u);
        for (CStream* stream : {first, second, third}) {
            EXPECT_EQ(stream->Object->Close(), S_OK);
            EXPECT_EQ(stream->Host->LostCount(), stream == second ? 0 : 1);
            EXPECT_EQ(stream->Host->OverlappingCalls(), 0);
            Release(*stream);
        }
        Streams.clear();
        PoolPhones.clear();
        ASSERT_TRUE(WaitUntilTrue([] { return sim::Threads() == 0; }));
        sim::Reset();
        StreamTest::SetUp();
    }
}

}  // namespace
}  // namespace stream_test
