// Hostile hosts on Wine's real stack: a host that calls back into the module from inside its
// notifications (close, last release, uninitialise, stop and start server mode), re-opens at
// once, sends from several threads, and a phone that leaves while the host is busy with it.
#include "tests/wine_driver/DriverFixture.h"

#include "tests/common/HostSink.h"
#include "tests/windows/ChildProcess.h"

#include <tlhelp32.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

constexpr DWORD Service = 3;  // the second interface of a hostile phone
constexpr DWORD ServiceChild = 1;

// A phone whose services 2 and 3 are on its first two interfaces; numbers and names of its own
// for each test, so that no node of an earlier test is taken for it.
Phone HostilePhone(WORD product, const std::string& serial) {
    Phone phone = NamedPhone({"OBEX File Transfer", "SYNCML-SYNC"}, product);
    phone.Serial = serial;
    phone.Prefix = "6&" + serial + "&0";
    return phone;
}

// What a hook or another thread of the host got back, waited for by the test thread.
class CResult {
public:
    void Set(HRESULT result) {
        Value = result;
        SetEvent(Done.get());
    }
    bool IsSet() const { return WaitForSingleObject(Done.get(), 0) == WAIT_OBJECT_0; }
    // True once set, waited for up to `limitMs`.
    bool Wait(DWORD limitMs) const { return WaitForSingleObject(Done.get(), limitMs) == WAIT_OBJECT_0; }
    HRESULT Get() const { return Value; }

private:
    UniqueHandle Done{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<HRESULT> Value{E_PENDING};
};

Bytes Frame(BYTE a, BYTE b, BYTE c) {
    return {0x80, 0x00, 0x08, 0x10, 0x00, a, b, c};
}

// A stream the test holds: opened and advised to `Sink`; closed and released at the end unless
// the test did that itself.
class CHeldStream {
public:
    CHeldStream(IMediaMM* media, DWORD device, std::function<void(CStreamSink&)> arm = {}) {
        if (arm) arm(Sink);
        Opened = media->OpenStream(device, Service, &Stream);
        if (Stream != nullptr) Advised = Stream->Advise(&Sink);
    }
    ~CHeldStream() {
        if (Stream == nullptr) return;
        Stream->Close();
        Stream->Release();
    }
    // The test let go of it itself.
    void Forget() { Stream = nullptr; }

    CStreamSink Sink;  // outlives the stream
    IDataStreamMM* Stream = nullptr;
    HRESULT Opened = E_FAIL;
    HRESULT Advised = E_FAIL;
};

// The threads of this process that started inside one of the images, opened for waiting.
std::vector<UniqueHandle> ThreadsStartedIn(const std::vector<std::pair<BYTE*, DWORD>>& ranges) {
    using Query = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
    static const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
    constexpr int StartAddressClass = 9;  // the thread's Win32 start address
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    std::vector<UniqueHandle> inside;
    for (BOOL more = Thread32First(snapshot.get(), &entry); more;
         more = Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        UniqueHandle thread(
            OpenThread(THREAD_QUERY_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ThreadID));
        void* start = nullptr;
        if (!thread || query(thread.get(), StartAddressClass, &start, sizeof start, nullptr) != 0) {
            continue;
        }
        for (const auto& [base, size] : ranges) {
            if (static_cast<BYTE*>(start) >= base && static_cast<BYTE*>(start) < base + size) {
                inside.push_back(std::move(thread));
                break;
            }
        }
    }
    return inside;
}

std::pair<BYTE*, DWORD> ImageOf(const char* name) {
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleA(name));
    if (base == nullptr) return {nullptr, 0};
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    return {base, nt->OptionalHeader.SizeOfImage};
}

class HostileStage : public DriverStage {
protected:
    // After a call into the module from inside a notification, the host waits, before it
    // unloads the module, until the module's threads have ended (bounded). A module thread
    // holds the module's image until it has ended (see UnloadedWhileTheNotification...
    // below), but an unload right after Uninitialize from inside DeviceRemoved was seen once
    // to fault on a thread of the process that is not yet understood.
    void TearDown() override {
        if (Host) {
            EXPECT_EQ(Host->Uninitialize(), S_OK);
            const std::vector<UniqueHandle> threads = ThreadsStartedIn({ImageOf("TavUSBMM.dll")});
            std::vector<HANDLE> waits;
            for (const UniqueHandle& thread : threads) waits.push_back(thread.get());
            EXPECT_TRUE(waits.empty() ||
                        WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(),
                                               TRUE, StreamLimitMs) < WAIT_OBJECT_0 + waits.size())
                << "a thread of the module is still running after Uninitialize";
        }
        DriverStage::TearDown();
    }

    HostEvent PlugHostile(DWORD number, WORD product, const std::string& serial) {
        return PlugAndWait(number, HostilePhone(product, serial));
    }
    // The module keeps a read waiting on the stream's interface.
    void WaitReadPending(DWORD number) {
        ASSERT_TRUE(Phones->WaitUntil(
            [&] { return Phones->CountsOf(number, ServiceChild).WaitingReads != 0; },
            StreamLimitMs));
    }
    void WaitRemoved(size_t before) {
        EXPECT_TRUE(Host->WaitEvent(HostEvent::Removed, before, ArrivalLimitMs, nullptr));
    }
};

struct FramesPerRead {
    const char* Name;
    bool TwoInOneRead;
};

class CloseInsideDataReceived : public HostileStage,
                                public ::testing::WithParamInterface<FramesPerRead> {};

// The host closes the stream from inside its first frame: Close returns at once there, no
// further frame of the same read reaches the host, no loss is reported and the read the module
// left with the phone is cancelled.
TEST_P(CloseInsideDataReceived, StopsTheFramesAtOnce) {
    const HostEvent arrived = PlugHostile(20, 0x0120, "HOSTILE20");
    CResult closed;
    IDataStreamMM* target = nullptr;
    CHeldStream held(Host->Media(), arrived.DeviceId, [&](CStreamSink& sink) {
        sink.OnFrame([&] {
            if (!closed.IsSet()) closed.Set(target->Close());
        });
    });
    ASSERT_EQ(held.Opened, S_OK);
    target = held.Stream;
    WaitReadPending(20);
    Bytes bytes = Frame(1, 2, 3);
    if (GetParam().TwoInOneRead) {
        const Bytes second = Frame(4, 5, 6);
        bytes.insert(bytes.end(), second.begin(), second.end());
    }
    Phones->Send(20, ServiceChild, bytes);
    ASSERT_TRUE(held.Sink.WaitFrames(1, StreamLimitMs));
    ASSERT_TRUE(closed.Wait(StreamLimitMs));
    EXPECT_EQ(closed.Get(), S_OK);
    EXPECT_TRUE(Phones->WaitUntil(
        [&] { return Phones->CountsOf(20, ServiceChild).WaitingReads == 0; }, StreamLimitMs));
    EXPECT_EQ(held.Sink.Frames().size(), 1u);
    EXPECT_EQ(held.Sink.Losses(), 0u);
    UnplugAndWait(20, 2);
}

INSTANTIATE_TEST_SUITE_P(DriverStage, CloseInsideDataReceived,
                         ::testing::Values(FramesPerRead{"OneFramePerRead", false},
                                           FramesPerRead{"TwoFramesInOneRead", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The phone leaves under a pending read and the host drops the stream from inside its loss
// report: Close and the last Release return there, and the phone's nodes go.
TEST_F(HostileStage, LastReleaseInsideConnectionLost) {
    const HostEvent arrived = PlugHostile(21, 0x0121, "HOSTILE21");
    CResult released;
    IDataStreamMM* target = nullptr;
    CHeldStream held(Host->Media(), arrived.DeviceId, [&](CStreamSink& sink) {
        sink.OnLoss([&] {
            const HRESULT closed = target->Close();
            target->Release();
            released.Set(closed);
        });
    });
    ASSERT_EQ(held.Opened, S_OK);
    target = held.Stream;
    held.Forget();
    WaitReadPending(21);
    const size_t removals = Host->CountOf(HostEvent::Removed);
    EXPECT_EQ(Phones->Unplug(21), 0u);
    EXPECT_TRUE(released.Wait(StreamLimitMs)) << "the loss report never came or never returned";
    EXPECT_EQ(held.Sink.Losses(), 1u);
    WaitRemoved(removals);
    WaitNodesRemoved(21, 2);
}

// The host uninitialises the media from inside DeviceRemoved (on the module's own thread):
// Uninitialize returns there and the phone's nodes go.
TEST_F(HostileStage, UninitializeInsideDeviceRemoved) {
    PlugHostile(22, 0x0122, "HOSTILE22");
    CResult stopped;
    Host->OnNotification([&](HostEvent::Kind what, WORD) {
        if (what == HostEvent::Removed) stopped.Set(Host->Uninitialize());
    });
    EXPECT_EQ(Phones->Unplug(22), 0u);
    ASSERT_TRUE(stopped.Wait(ArrivalLimitMs));
    EXPECT_EQ(stopped.Get(), S_OK);
    WaitNodesRemoved(22, 2);
}

// The host uninitialises the media from inside the stream's loss report.
TEST_F(HostileStage, UninitializeInsideConnectionLost) {
    const HostEvent arrived = PlugHostile(23, 0x0123, "HOSTILE23");
    CResult stopped;
    CHeldStream held(Host->Media(), arrived.DeviceId, [&](CStreamSink& sink) {
        sink.OnLoss([&] { stopped.Set(Host->Uninitialize()); });
    });
    ASSERT_EQ(held.Opened, S_OK);
    WaitReadPending(23);
    EXPECT_EQ(Phones->Unplug(23), 0u);
    ASSERT_TRUE(stopped.Wait(StreamLimitMs));
    EXPECT_EQ(stopped.Get(), S_OK);
    EXPECT_EQ(held.Sink.Losses(), 1u);
    WaitNodesRemoved(23, 2);
}

struct ReleaseOrder {
    const char* Name;
    bool ReleaseBeforeReopen;
};

class ReopenAtOnce : public HostileStage, public ::testing::WithParamInterface<ReleaseOrder> {};

// The same service opened again right after Close, with the old stream let go before or after
// the new open: the interface is free once Close returns, every time.
TEST_P(ReopenAtOnce, OpensEveryTime) {
    const HostEvent arrived = PlugHostile(24, 0x0124, "HOSTILE24");
    CStreamSink sink;
    IDataStreamMM* old = nullptr;
    ASSERT_EQ(Host->Media()->OpenStream(arrived.DeviceId, Service, &old), S_OK);
    ASSERT_EQ(old->Advise(&sink), S_OK);
    unsigned refused = 0;
    for (int round = 0; round < 100 && refused == 0; ++round) {
        EXPECT_EQ(old->Close(), S_OK);
        if (GetParam().ReleaseBeforeReopen) old->Release();
        IDataStreamMM* next = nullptr;
        const HRESULT opened = Host->Media()->OpenStream(arrived.DeviceId, Service, &next);
        if (!GetParam().ReleaseBeforeReopen) old->Release();
        old = next;
        if (opened != S_OK || next == nullptr) {
            ++refused;
            ADD_FAILURE() << "round " << round << ": OpenStream gave " << std::hex << opened;
            break;
        }
        EXPECT_EQ(next->Advise(&sink), S_OK);
    }
    if (old != nullptr) {
        EXPECT_EQ(old->Close(), S_OK);
        old->Release();
    }
    EXPECT_EQ(sink.Losses(), 0u);
    UnplugAndWait(24, 2);
}

INSTANTIATE_TEST_SUITE_P(DriverStage, ReopenAtOnce,
                         ::testing::Values(ReleaseOrder{"ReleaseBeforeReopen", true},
                                           ReleaseOrder{"ReleaseAfterReopen", false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Four threads send on one stream at once: every frame reaches the phone whole, in one write,
// and each thread's frames in the order it sent them.
TEST_F(HostileStage, SendFromFourThreadsAtOnce) {
    Phone phone = HostilePhone(0x0125, "HOSTILE25");
    phone.Interfaces[ServiceChild].Echo = false;
    const HostEvent arrived = PlugAndWait(25, phone);
    CHeldStream held(Host->Media(), arrived.DeviceId);
    ASSERT_EQ(held.Opened, S_OK);
    constexpr BYTE Threads = 4, PerThread = 50;
    std::vector<std::thread> senders;
    for (BYTE thread = 0; thread < Threads; ++thread) {
        senders.emplace_back([&, thread] {
            for (BYTE sequence = 0; sequence < PerThread; ++sequence) {
                const Bytes frame = Frame(0xA0, thread, sequence);
                EXPECT_EQ(held.Stream->Send(static_cast<DWORD>(frame.size()), frame.data()), S_OK);
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    const std::vector<Bytes> writes = Phones->Writes(25, ServiceChild);
    ASSERT_EQ(writes.size(), static_cast<size_t>(Threads * PerThread));
    int next[Threads] = {};
    for (const Bytes& write : writes) {
        ASSERT_EQ(write.size(), 8u) << "a frame was split or joined";
        ASSERT_LT(write[6], Threads);
        EXPECT_EQ(write[7], next[write[6]]) << "thread " << int(write[6]) << " out of order";
        next[write[6]] = write[7] + 1;
    }
    UnplugAndWait(25, 2);
}

// A Send waits in the driver (the phone holds the write) when the phone leaves: it fails with
// the write error once the removal is signalled, and the phone saw the write end.
TEST_F(HostileStage, UnplugWhileASendIsPendingInTheDriver) {
    Phone phone = HostilePhone(0x0126, "HOSTILE26");
    phone.Interfaces[ServiceChild].HoldWrites = true;
    const HostEvent arrived = PlugAndWait(26, phone);
    CHeldStream held(Host->Media(), arrived.DeviceId);
    ASSERT_EQ(held.Opened, S_OK);
    CResult sent;
    std::thread sender([&] {
        const Bytes frame = Frame(1, 2, 3);
        sent.Set(held.Stream->Send(static_cast<DWORD>(frame.size()), frame.data()));
    });
    EXPECT_TRUE(Phones->WaitUntil([&] { return Phones->CountsOf(26, ServiceChild).Held == 1; },
                                  StreamLimitMs));
    const size_t removals = Host->CountOf(HostEvent::Removed);
    EXPECT_EQ(Phones->Unplug(26), 0u);
    EXPECT_TRUE(sent.Wait(StreamLimitMs)) << "Send still blocked after the unplug";
    sender.join();
    EXPECT_EQ(sent.Get(), MM_E_WRITE_FAILED);
    EXPECT_TRUE(held.Sink.WaitLoss(StreamLimitMs));
    WaitRemoved(removals);
    WaitNodesRemoved(26, 2);
}

// The phone leaves while another thread of the host opens, sends on and closes the service
// over and over: the loop ends (its open fails once the phone is gone), the phone's removal is
// reported and its nodes go.
TEST_F(HostileStage, UnplugWhileAnOpenSendCloseLoopRuns) {
    const HostEvent arrived = PlugHostile(27, 0x0127, "HOSTILE27");
    std::atomic<unsigned> rounds{0};
    std::atomic<bool> over{false};
    std::thread loop([&] {
        while (!over) {
            CHeldStream held(Host->Media(), arrived.DeviceId);
            if (held.Opened != S_OK) return;
            const Bytes frame = Frame(7, 7, 7);
            held.Stream->Send(static_cast<DWORD>(frame.size()), frame.data());
            ++rounds;
        }
    });
    EXPECT_TRUE(Phones->WaitUntil([&] { return rounds.load() >= 5; }, StreamLimitMs));
    const size_t removals = Host->CountOf(HostEvent::Removed);
    EXPECT_EQ(Phones->Unplug(27), 0u);
    WaitRemoved(removals);
    WaitNodesRemoved(27, 2);
    over = true;
    loop.join();
}

// Initialize and Uninitialize over and over with two phones plugged: each start reports both.
TEST_F(HostileStage, InitializeAndUninitializeFiftyTimesWithTwoPhones) {
    PlugHostile(28, 0x0128, "HOSTILE28");
    PlugHostile(29, 0x0129, "HOSTILE29");
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const size_t before = Host->CountOf(HostEvent::Arrived);
        ASSERT_EQ(Host->Uninitialize(), S_OK);
        ASSERT_EQ(Host->Initialize(), S_OK);
        ASSERT_TRUE(Host->WaitEvent(HostEvent::Arrived, before + 1, ArrivalLimitMs, nullptr));
    }
    UnplugAndWait(28, 2);
    UnplugAndWait(29, 2);
}

// Twenty phones plugged one right after the other, then unplugged the same way: each arrives
// with both services, each leaves, and every node is removed.
TEST_F(HostileStage, TwentyPhonesPluggedAndUnpluggedAtOnce) {
    constexpr DWORD Count = 20, First = 40;
    const size_t arrivals = Host->CountOf(HostEvent::Arrived);
    for (DWORD i = 0; i < Count; ++i) {
        ASSERT_EQ(Phones->Plug(First + i, HostilePhone(static_cast<WORD>(0x0140 + i),
                                                       "CROWD" + std::to_string(i))),
                  0u);
    }
    ASSERT_TRUE(Host->WaitEvent(HostEvent::Arrived, arrivals + Count - 1, ArrivalLimitMs, nullptr))
        << Host->CountOf(HostEvent::Arrived) - arrivals << " of " << Count << " phones arrived";
    // A phone may arrive before all of its interfaces answered; the rest come as changes.
    const auto converged = [&] {
        for (const HostEvent& event : Host->Events()) {
            if (event.What != HostEvent::Arrived ||
                event.Identifier.find("CROWD") == std::string::npos) {
                continue;
            }
            if (Host->Media()->CheckService(event.DeviceId, 2) != S_OK ||
                Host->Media()->CheckService(event.DeviceId, 3) != S_OK) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(Phones->WaitUntil(converged, ArrivalLimitMs))
        << "a phone is still listed without one of its services";
    const size_t removals = Host->CountOf(HostEvent::Removed);
    for (DWORD i = 0; i < Count; ++i) EXPECT_EQ(Phones->Unplug(First + i), 0u);
    EXPECT_TRUE(Host->WaitEvent(HostEvent::Removed, removals + Count - 1, ArrivalLimitMs, nullptr))
        << Host->CountOf(HostEvent::Removed) - removals << " of " << Count << " phones left";
    for (DWORD i = 0; i < Count; ++i) WaitNodesRemoved(First + i, 2);
}

// A server-mode host that does its hostile step inside IncomingConnection and keeps nothing.
class CHostileServer : public host_fake::HostSink<IServerEventsMM> {
public:
    explicit CHostileServer(std::function<void()> step) : Step(std::move(step)) {}
    HRESULT STDMETHODCALLTYPE IncomingConnection(DWORD, IDataStreamMM*) override {
        if (Calls++ == 0) Step();
        return S_OK;
    }
    std::atomic<unsigned> Calls{0};

private:
    std::function<void()> Step;
};

Phone ServerPhone(WORD product, const std::string& serial) {
    Phone phone = HostilePhone(product, serial);
    phone.Interfaces.push_back(phone.Interfaces[1]);
    phone.Interfaces[2].ServiceName = "SYNCML-SYNC-CLIENT-INIT";
    phone.Interfaces[2].Number = 2;
    return phone;
}

// Stopping and starting server mode again from inside IncomingConnection: both return there,
// and server mode runs afterwards (it waits for the phone on its interface again).
TEST_F(HostileStage, StopAndStartServerInsideIncomingConnection) {
    PlugAndWait(30, ServerPhone(0x0130, "HOSTILE30"));
    IServerModeMM* mode = nullptr;
    ASSERT_EQ(Host->Media()->QueryInterface(IID_IServerModeMM, reinterpret_cast<void**>(&mode)),
              S_OK);
    CResult stopped, started;
    CHostileServer* self = nullptr;
    CHostileServer server([&] {
        stopped.Set(mode->StopServer(Service));
        started.Set(mode->StartServer(Service, self));
    });
    self = &server;
    ASSERT_EQ(mode->StartServer(Service, &server), S_OK);
    ASSERT_TRUE(Phones->WaitUntil([&] { return Phones->CountsOf(30, 2).WaitingReads != 0; },
                                  ArrivalLimitMs));
    Phones->Send(30, 2, Frame(1, 1, 1));
    ASSERT_TRUE(started.Wait(StreamLimitMs));
    EXPECT_EQ(stopped.Get(), S_OK);
    EXPECT_EQ(started.Get(), S_OK);
    EXPECT_TRUE(Phones->WaitUntil([&] { return Phones->CountsOf(30, 2).WaitingReads != 0; },
                                  StreamLimitMs))
        << "server mode does not wait for the phone again";
    EXPECT_EQ(mode->StopServer(Service), S_OK);
    mode->Release();
    Host.reset();
    EXPECT_EQ(Phones->Unplug(30), 0u);
    WaitNodesRemoved(30, 3);
}

// Uninitialising from inside IncomingConnection returns there and ends server mode: no read is
// left with the phone.
TEST_F(HostileStage, UninitializeInsideIncomingConnection) {
    PlugAndWait(31, ServerPhone(0x0131, "HOSTILE31"));
    IServerModeMM* mode = nullptr;
    ASSERT_EQ(Host->Media()->QueryInterface(IID_IServerModeMM, reinterpret_cast<void**>(&mode)),
              S_OK);
    CResult stopped;
    CHostileServer server([&] { stopped.Set(Host->Uninitialize()); });
    ASSERT_EQ(mode->StartServer(Service, &server), S_OK);
    ASSERT_TRUE(Phones->WaitUntil([&] { return Phones->CountsOf(31, 2).WaitingReads != 0; },
                                  ArrivalLimitMs));
    Phones->Send(31, 2, Frame(2, 2, 2));
    ASSERT_TRUE(stopped.Wait(StreamLimitMs));
    EXPECT_EQ(stopped.Get(), S_OK);
    EXPECT_TRUE(Phones->WaitUntil([&] { return Phones->CountsOf(31, 2).WaitingReads == 0; },
                                  StreamLimitMs))
        << "a read of server mode is left with the phone";
    mode->Release();
    EXPECT_EQ(Phones->Unplug(31), 0u);
    WaitNodesRemoved(31, 3);
}

// A host that stops the media from inside IncomingConnection, then unloads the module on its
// main thread while that notification still runs: the module's thread comes back from the
// host into code that stays mapped until the thread has ended, and only then does the DLL go.
TEST_F(HostileStage, UnloadedWhileTheNotificationThatStoppedTheMediaStillRuns) {
    PlugAndWait(35, ServerPhone(0x0135, "HOSTILE35"));
    IServerModeMM* mode = nullptr;
    ASSERT_EQ(Host->Media()->QueryInterface(IID_IServerModeMM, reinterpret_cast<void**>(&mode)),
              S_OK);
    CResult stopped;
    const UniqueHandle unloaded(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    CHostileServer server([&] {
        stopped.Set(Host->Uninitialize());
        (void)WaitForSingleObject(unloaded.get(), StreamLimitMs);
    });
    ASSERT_EQ(mode->StartServer(Service, &server), S_OK);
    ASSERT_TRUE(Phones->WaitUntil([&] { return Phones->CountsOf(35, 2).WaitingReads != 0; },
                                  ArrivalLimitMs));
    Phones->Send(35, 2, Frame(5, 3, 5));
    ASSERT_TRUE(stopped.Wait(StreamLimitMs));
    EXPECT_EQ(stopped.Get(), S_OK);
    mode->Release();
    const std::vector<UniqueHandle> threads = ThreadsStartedIn({ImageOf("TavUSBMM.dll")});
    Host.reset();  // the last reference and FreeLibrary, the notification still running
    SetEvent(unloaded.get());
    std::vector<HANDLE> waits;
    for (const UniqueHandle& thread : threads) waits.push_back(thread.get());
    EXPECT_TRUE(waits.empty() ||
                WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), TRUE,
                                       StreamLimitMs) < WAIT_OBJECT_0 + waits.size())
        << "a thread of the module did not end";
    for (HANDLE thread : waits) {
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_LT(code, 0xC0000000u) << "a module thread ended in an exception";
    }
    EXPECT_EQ(GetModuleHandleA("TavUSBMM.dll"), nullptr) << "the module stayed loaded";
    EXPECT_EQ(Phones->Unplug(35), 0u);
    WaitNodesRemoved(35, 3);
}

// A phone program killed while the host streams with its phone: the host's pending read ends
// with the loss, the phone is reported removed, and the stage lives on: a new program's phone
// arrives and echoes.
TEST_F(HostileStage, APhoneProgramThatDiesTakesItsPhonesAlong) {
    const size_t arrivals = Host->CountOf(HostEvent::Arrived);
    auto dying = std::make_unique<CChildProcess>(
        Quoted(BesideThisProgram("wine_driver_phone.exe")) + " 33");
    HostEvent arrived{};
    ASSERT_TRUE(Host->WaitEvent(HostEvent::Arrived, arrivals, ArrivalLimitMs, &arrived));
    EXPECT_EQ(arrived.Identifier, "0\\VID_1234&PID_0221\\ALONE33");
    {
        CHeldStream held(Host->Media(), arrived.DeviceId);
        ASSERT_EQ(held.Opened, S_OK);
        const Bytes frame = Frame(9, 9, 9);
        ASSERT_EQ(held.Stream->Send(static_cast<DWORD>(frame.size()), frame.data()), S_OK);
        ASSERT_TRUE(held.Sink.WaitFrames(1, StreamLimitMs)) << "the phone does not echo";
        const size_t removals = Host->CountOf(HostEvent::Removed);
        dying.reset();  // ended from outside, mid-stream
        EXPECT_TRUE(held.Sink.WaitLoss(StreamLimitMs)) << "the pending read never ended";
        WaitRemoved(removals);
    }
    const HostEvent next = PlugHostile(34, 0x0134, "HOSTILE34");
    CHeldStream held(Host->Media(), next.DeviceId);
    ASSERT_EQ(held.Opened, S_OK);
    const Bytes frame = Frame(4, 3, 4);
    ASSERT_EQ(held.Stream->Send(static_cast<DWORD>(frame.size()), frame.data()), S_OK);
    EXPECT_TRUE(held.Sink.WaitFrames(1, StreamLimitMs));
    held.Stream->Close();
    UnplugAndWait(34, 2);
}

// Used, uninitialised and unloaded with nothing of it left: both DLLs leave the process and no
// thread that started in them is left.
TEST_F(HostileStage, FreeLibraryAfterUninitializeLeavesNothing) {
    const HostEvent arrived = PlugHostile(32, 0x0132, "HOSTILE32");
    {
        CHeldStream held(Host->Media(), arrived.DeviceId);
        ASSERT_EQ(held.Opened, S_OK);
        const Bytes frame = Frame(3, 3, 3);
        EXPECT_EQ(held.Stream->Send(static_cast<DWORD>(frame.size()), frame.data()), S_OK);
    }
    const std::vector<std::pair<BYTE*, DWORD>> images = {ImageOf("TavUSBMM.dll"),
                                                         ImageOf("TavTools.dll")};
    ASSERT_NE(images[0].first, nullptr);
    Host.reset();
    EXPECT_EQ(GetModuleHandleA("TavUSBMM.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleA("TavTools.dll"), nullptr);
    EXPECT_EQ(ThreadsStartedIn(images).size(), 0u);
    EXPECT_EQ(Phones->Unplug(32), 0u);
    WaitNodesRemoved(32, 2);
}

}  // namespace
