// usbmm bridge on the simulated machine: a TCP client's bytes reach the phone's interface
// and the phone's frames come back, the client's close closes the stream, the phone's
// removal closes the client's socket, and the command's errors have their exit codes.
#include <poll.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <memory>

#include "host/Bridge.h"
#include "host/BridgeCommand.h"
#include "host/ExitCodes.h"
#include "tests/host/HostFixture.h"
#include "tests/host/SocketReading.h"

namespace host_test {
namespace {

using Bytes = std::vector<BYTE>;

// The phone's answer to every packet: a success response that carries the packet back, in
// two chunks, so that the client gets one frame reassembled from two reads. The packet is
// taken whole by its length, however the writes that brought it were cut.
void EchoOnInterface(sim::PhoneId phone, std::size_t interfaceIndex) {
    auto pending = std::make_shared<Bytes>();
    sim::SetPhoneApplication(phone, interfaceIndex, [=](const Bytes& in) {
        pending->insert(pending->end(), in.begin(), in.end());
        while (pending->size() >= 3) {
            const std::size_t size = (std::size_t{(*pending)[1]} << 8) | (*pending)[2];
            if (size < 3 || pending->size() < size) break;
            const std::size_t length = size + 3;
            Bytes answer{0xA0, static_cast<BYTE>(length >> 8), static_cast<BYTE>(length & 0xFF)};
            answer.insert(answer.end(), pending->begin(), pending->begin() + size);
            pending->erase(pending->begin(), pending->begin() + size);
            const std::size_t half = answer.size() / 2;
            sim::PhoneSend(phone, interfaceIndex, Bytes(answer.begin(), answer.begin() + half));
            sim::PhoneSend(phone, interfaceIndex, Bytes(answer.begin() + half, answer.end()));
        }
    });
}

// True when the peer closed or reset the connection within 10 s (no more bytes).
bool ClosedByPeer(CSocket& socket) {
    pollfd readable{static_cast<int>(socket.Get()), POLLIN, 0};
    BYTE byte;
    return poll(&readable, 1, 10000) == 1 && socket.Receive(&byte, 1) <= 0;
}

class BridgeTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        Phone = sim::PlugPhone(ThreeServicePhone());
        EchoOnInterface(Phone, 0);
    }
    // A bridge to the phone's OBEX service on a port the system picks; device 0: the first
    // listed device with the service.
    std::unique_ptr<CBridge> StartBridge(DWORD device = 0x3001,
                                         const std::string& address = "127.0.0.1") {
        auto bridge = std::make_unique<CBridge>(
            Media, device, 1, [this](const BridgeEvent& event) { Log.Add(event.Text); }, LingerMs);
        std::string error;
        EXPECT_EQ(bridge->Start(address, 0, error), CListener::Outcome::Listening) << error;
        EXPECT_NE(bridge->Port(), 0);
        return bridge;
    }

    static constexpr unsigned LingerMs = 200;
    CSocketLibrary Sockets;
    sim::PhoneId Phone{};
};

const Bytes ObexConnect{0x80, 0x00, 0x07, 0x10, 0x00, 0xFF, 0xFE};

TEST_F(BridgeTest, ClientsExchangeFramesWithThePhoneAndTheirCloseClosesTheStream) {
    Start(false);
    ASSERT_EQ(Log.Wait(1).size(), 1u);  // the arrival
    auto bridge = StartBridge();
    Bytes expected{0xA0, 0x00, 0x0A};
    expected.insert(expected.end(), ObexConnect.begin(), ObexConnect.end());
    // Two clients one after the other, each with its own stream on the exclusive interface.
    for (int client = 0; client < 2; ++client) {
        SCOPED_TRACE(client);
        CSocket socket = ConnectLoopback(bridge->Port());
        ASSERT_TRUE(socket.Valid());
        // The packet in two writes: the phone sees the bytes, not the socket's chunks.
        ASSERT_TRUE(socket.SendAll(ObexConnect.data(), 3));
        ASSERT_TRUE(socket.SendAll(ObexConnect.data() + 3, ObexConnect.size() - 3));
        EXPECT_EQ(ReceiveUpTo(socket, expected.size()), expected);
        EXPECT_EQ(sim::OpenFiles(Phone, 0), 1u);
        socket = CSocket();
        const std::string number = "connection " + std::to_string(client + 1);
        const std::vector<std::string> lines = Log.Wait(3 + 2 * client);
        ASSERT_EQ(lines.size(), 3u + 2 * client);
        EXPECT_EQ(lines[1 + 2 * client], number + ": stream open to device 0x3001 service 1");
        EXPECT_EQ(lines[2 + 2 * client], number + ": closed by the client, stream closed");
        EXPECT_EQ(sim::OpenFiles(Phone, 0), 0u);
    }
    bridge->Stop();
}

// A client that closes and connects again at once may be accepted before its old
// connection has seen the close; the new one gets the exclusive interface all the same.
// Here each new connection comes even before the old one is closed.
TEST_F(BridgeTest, AClientThatReconnectsAtOnceIsNeverRefusedTheInterface) {
    Start(false);
    ASSERT_EQ(Log.Wait(1).size(), 1u);
    auto bridge = StartBridge();
    constexpr int Rounds = 50;
    CSocket previous;
    for (int client = 0; client < Rounds; ++client) {
        SCOPED_TRACE(client);
        CSocket socket = ConnectLoopback(bridge->Port());
        previous = CSocket();
        ASSERT_TRUE(socket.SendAll(ObexConnect.data(), ObexConnect.size()));
        ASSERT_EQ(ReceiveUpTo(socket, 10).size(), 10u) << "the answer";
        previous = std::move(socket);
    }
    previous = CSocket();
    ASSERT_TRUE(Log.WaitFor("connection " + std::to_string(Rounds) +
                            ": closed by the client, stream closed"));
    bridge->Stop();
    for (const std::string& line : Log.Wait(0)) {
        EXPECT_EQ(line.find("failed"), std::string::npos) << line;
    }
    EXPECT_EQ(sim::OpenFiles(Phone, 0), 0u);
}

// As `printf ... | nc -q1` does: the client sends, ends its sending, and reads the answer.
TEST_F(BridgeTest, AClientThatHalfClosesStillGetsItsAnswersAndThenAnOrderlyEnd) {
    Start(false);
    ASSERT_EQ(Log.Wait(1).size(), 1u);
    auto bridge = StartBridge(0);
    for (int client = 0; client < 3; ++client) {
        SCOPED_TRACE(client);
        CSocket socket = ConnectLoopback(bridge->Port());
        ASSERT_TRUE(socket.SendAll(ObexConnect.data(), ObexConnect.size()));
        socket.ShutdownSend();
        EXPECT_EQ(ReceiveUpTo(socket, 1000).size(), 10u) << "the answer, then the end";
        BYTE byte;
        EXPECT_EQ(socket.Receive(&byte, 1), 0) << "ended in order, not reset";
        ASSERT_TRUE(Log.WaitFor("connection " + std::to_string(client + 1) +
                                ": closed by the client, stream closed"));
    }
    EXPECT_EQ(sim::OpenFiles(Phone, 0), 0u);
}

// Frames that come while the client does not read wait for it, in order, none lost.
TEST_F(BridgeTest, FramesQueueForASlowClientInOrder) {
    Start(false);
    ASSERT_EQ(Log.Wait(1).size(), 1u);
    auto bridge = StartBridge();
    CSocket socket = ConnectLoopback(bridge->Port());
    Bytes requests;
    Bytes expected;
    for (int i = 0; i < 300; ++i) {
        const Bytes packet{0x83, 0x00, 0x05, static_cast<BYTE>(i >> 8), static_cast<BYTE>(i)};
        requests.insert(requests.end(), packet.begin(), packet.end());
        expected.insert(expected.end(), {0xA0, 0x00, 0x08});
        expected.insert(expected.end(), packet.begin(), packet.end());
    }
    ASSERT_TRUE(socket.SendAll(requests.data(), requests.size()));
    EXPECT_EQ(ReceiveUpTo(socket, expected.size()), expected);
}

// A Send stuck in a write the driver never completes: Stop closes the stream, which ends it.
TEST_F(BridgeTest, StopReturnsWhileASendWaitsForTheDriver) {
    Start(false);
    ASSERT_EQ(Log.Wait(1).size(), 1u);
    auto bridge = StartBridge();
    sim::SetWriteAnswer(Phone, 0, sim::Answer::Never());
    CSocket socket = ConnectLoopback(bridge->Port());
    ASSERT_TRUE(socket.SendAll(ObexConnect.data(), ObexConnect.size()));
    ASSERT_TRUE(sim::WaitPendingRequests(Phone, 0, sim::RequestKind::Write, 1, 10000));
    auto stopped = std::async(std::launch::async, [&] { bridge->Stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "Stop waits for the stuck Send";
    EXPECT_TRUE(ClosedByPeer(socket));
    EXPECT_EQ(sim::OpenFiles(Phone, 0), 0u);
}

TEST_F(BridgeTest, ListensOnIpv6AndDualStackAddresses) {
    Start(false);
    ASSERT_EQ(Log.Wait(1).size(), 1u);
    CListener probe;
    std::string error;
    if (probe.Listen("::1", 0, error) != CListener::Outcome::Listening) {
        GTEST_SKIP() << "no IPv6 loopback here: " << error;
    }
    const struct {
        const char* Listen;
        const char* Shown;
        std::vector<const char*> Clients;
    } cases[] = {{"::1", "[::1]", {"::1"}},
                 {"[::1]", "[::1]", {"::1"}},
                 {"::", "[::]", {"::1", "127.0.0.1"}}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.Listen);
        auto bridge = StartBridge(0x3001, entry.Listen);
        EXPECT_EQ(bridge->Endpoint(), std::string(entry.Shown) + ":" + std::to_string(bridge->Port()));
        for (const char* client : entry.Clients) {
            CSocket socket = ConnectTo(client, bridge->Port());
            ASSERT_TRUE(socket.Valid()) << client;
            ASSERT_TRUE(socket.SendAll(ObexConnect.data(), ObexConnect.size()));
            EXPECT_EQ(ReceiveUpTo(socket, 10).size(), 10u) << client;
        }
        bridge->Stop();
    }
}

TEST(BridgeListen, BusyPortsAndRefusedOrBadAddressesAreToldApart) {
    CSocketLibrary sockets;
    CListener taken;
    std::string error;
    ASSERT_EQ(taken.Listen(0, error), CListener::Outcome::Listening);
    const struct {
        const char* Address;
        unsigned short Port;
        CListener::Outcome Outcome;
        int Exit;
    } cases[] = {{"127.0.0.1", taken.Port(), CListener::Outcome::PortInUse, ExitListen},
                 {"192.0.2.1", 0, CListener::Outcome::Refused, ExitListen},
                 {"localhost", 0, CListener::Outcome::BadAddress, ExitUsage},
                 {"127.0.0.1:80", 0, CListener::Outcome::BadAddress, ExitUsage},
                 {"", 0, CListener::Outcome::BadAddress, ExitUsage}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.Address);
        CListener listener;
        EXPECT_EQ(listener.Listen(entry.Address, entry.Port, error), entry.Outcome) << error;
        EXPECT_EQ(ReportListenFailure(entry.Outcome, entry.Address, entry.Port, error), entry.Exit);
    }
}

TEST_F(BridgeTest, ThePhonesRemovalClosesTheClientsSocket) {
    Start(false);
    ASSERT_EQ(Log.Wait(1).size(), 1u);
    auto bridge = StartBridge();
    CSocket socket = ConnectLoopback(bridge->Port());
    ASSERT_TRUE(socket.SendAll(ObexConnect.data(), ObexConnect.size()));
    ASSERT_EQ(ReceiveUpTo(socket, 10).size(), 10u);
    sim::UnplugPhone(Phone);
    EXPECT_TRUE(ClosedByPeer(socket));
    const std::vector<std::string> lines = Log.Wait(4);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "connection 1: connection lost, socket closed"),
              lines.end());
    bridge->Stop();
    EXPECT_EQ(sim::OpenFiles(Phone, 0), 0u);
}

// A second client waits for the interface the first one holds, and the phone leaves
// meanwhile: both connections end, the waiting one with its failed open, and nothing hangs.
TEST_F(BridgeTest, ThePhonesRemovalWhileAClientWaitsForTheInterfaceEndsBoth) {
    Start(false);
    ASSERT_EQ(Log.Wait(1).size(), 1u);
    auto bridge = StartBridge();
    CSocket first = ConnectLoopback(bridge->Port());
    ASSERT_TRUE(first.SendAll(ObexConnect.data(), ObexConnect.size()));
    ASSERT_EQ(ReceiveUpTo(first, 10).size(), 10u);
    CSocket second = ConnectLoopback(bridge->Port());
    ASSERT_TRUE(second.Valid());
    sim::UnplugPhone(Phone);
    EXPECT_TRUE(ClosedByPeer(first));
    EXPECT_TRUE(ClosedByPeer(second));
    EXPECT_TRUE(Log.WaitFor("connection 1: connection lost, socket closed"));
    EXPECT_TRUE(Log.WaitFor("connection 2: OpenStream failed"));
    bridge->Stop();
    EXPECT_EQ(sim::OpenFiles(Phone, 0), 0u);
}

// Services 1 and 2 reach the phone's one OBEX interface. A client of one bridge that waits
// for its answers gives way to a client of the other, as it would on its own bridge; the two
// bridges number their connections together, and each event names its bridge's port and
// service. The linger is far longer than the test: only giving way lets the second in.
TEST_F(BridgeTest, BridgesOnOneInterfaceGiveWayToEachOtherAndNumberTogether) {
    Start(false);
    ASSERT_EQ(Log.Wait(1).size(), 1u);
    std::mutex eventsLock;
    std::vector<BridgeEvent> events;
    const auto sink = [&](const BridgeEvent& event) {
        std::lock_guard<std::mutex> lock(eventsLock);
        events.push_back(event);
        Log.Add(event.Text);
    };
    auto group = std::make_shared<CBridgeGroup>();
    constexpr unsigned Long = 600000;
    CBridge obex(Media, 0x3001, 1, sink, Long, group);
    CBridge second(Media, 0x3001, 2, sink, Long, group);
    std::string error;
    ASSERT_EQ(obex.Start(0, error), CListener::Outcome::Listening);
    ASSERT_EQ(second.Start(0, error), CListener::Outcome::Listening);

    CSocket first = ConnectLoopback(obex.Port());
    ASSERT_TRUE(first.SendAll(ObexConnect.data(), ObexConnect.size()));
    ASSERT_EQ(ReceiveUpTo(first, 10).size(), 10u);
    first.ShutdownSend();
    CSocket next = ConnectLoopback(second.Port());
    ASSERT_TRUE(next.SendAll(ObexConnect.data(), ObexConnect.size()));
    EXPECT_EQ(ReceiveUpTo(next, 10).size(), 10u) << "the interface was not given up";
    EXPECT_TRUE(ClosedByPeer(first));
    next = CSocket();
    obex.Stop();
    second.Stop();

    std::lock_guard<std::mutex> lock(eventsLock);
    const auto find = [&](unsigned connection, BridgeEvent::Outcome outcome) {
        return std::find_if(events.begin(), events.end(), [&](const BridgeEvent& event) {
            return event.Connection == connection && event.What == outcome;
        });
    };
    const auto gaveWay = find(1, BridgeEvent::Outcome::ClosedByClient);
    ASSERT_NE(gaveWay, events.end());
    EXPECT_EQ(BridgeEventJson(*gaveWay),
              (nlohmann::json{{"port", obex.Port()},
                              {"service", 1},
                              {"connection", 1},
                              {"outcome", "closed-by-client"},
                              {"device", "0x3001"},
                              {"result", nullptr},
                              {"line", "connection 1: closed by the client, stream closed"}}));
    const auto opened = find(2, BridgeEvent::Outcome::Opened);
    ASSERT_NE(opened, events.end());
    EXPECT_EQ(opened->Port, second.Port());
    EXPECT_EQ(opened->Service, 2u);
    for (const BridgeEvent& event : events) {
        EXPECT_NE(event.What, BridgeEvent::Outcome::OpenFailed) << event.Text;
    }
    EXPECT_EQ(sim::OpenFiles(Phone, 0), 0u);
}

// A failed open names its call's result in its fields as well as in its line.
TEST_F(BridgeTest, AClientIsClosedAtOnceWhenItsStreamCannotOpen) {
    Start(false);
    ASSERT_EQ(Log.Wait(1).size(), 1u);
    nlohmann::json fields;
    CBridge bridge(Media, 0x3001, 4, [&](const BridgeEvent& event) {
        fields = BridgeEventJson(event);
        Log.Add(event.Text);
    });
    std::string error;
    ASSERT_EQ(bridge.Start(0, error), CListener::Outcome::Listening);
    CSocket socket = ConnectLoopback(bridge.Port());
    EXPECT_TRUE(ClosedByPeer(socket));
    EXPECT_EQ(Log.Wait(2).at(1), "connection 1: OpenStream failed: MM_E_NO_SERVICE (0x80043607)");
    bridge.Stop();
    EXPECT_EQ(fields["outcome"], "open-failed");
    EXPECT_EQ(fields["result"], "MM_E_NO_SERVICE (0x80043607)");
    EXPECT_EQ(fields["service"], 4);
}

TEST_F(BridgeTest, TheCommandsErrorsHaveTheirExitCodes) {
    CListener taken;
    std::string error;
    ASSERT_EQ(taken.Listen(0, error), CListener::Outcome::Listening);
    const struct {
        DWORD Device;
        DWORD Service;
        unsigned short Port;
        int Exit;
    } cases[] = {{0x3FFF, 1, 0, ExitNoDevice},
                 {0x3001, 4, 0, ExitNoService},
                 {0x3001, 1, taken.Port(), ExitListen}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.Exit);
        BridgeRequest request;
        request.Device = entry.Device;
        request.Service = entry.Service;
        request.Port = entry.Port;
        // A media of its own, whose first device is 0x3001; the command takes it over.
        IMediaMM* media = LoadMedia();
        ASSERT_NE(media, nullptr);
        EXPECT_EQ(RunBridge(media, request), entry.Exit);
    }
}

}  // namespace
}  // namespace host_test
