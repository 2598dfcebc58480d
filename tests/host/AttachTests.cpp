// The attach protocol that usbmm sim and usbmm daemon serve: several clients at once, a
// watch that follows a re-plug, a connect by a name that survives it, bad requests answered
// with an error while the server goes on, and a client that leaves freeing its stream.
#include <poll.h>

#include <memory>

#include "host/AttachProtocol.h"
#include "host/AttachServer.h"
#include "host/ExitCodes.h"
#include "host/Formatting.h"
#include "host/HostEvents.h"
#include "tests/host/HostFixture.h"

namespace host_test {
namespace {

using Bytes = std::vector<BYTE>;

// One client of the server: lines and bytes with a bound on every wait (real time).
class AttachClient {
public:
    explicit AttachClient(unsigned short port) : Socket(ConnectLoopback(port)) {}

    bool Send(const std::string& line) {
        const std::string text = line + "\n";
        return Socket.SendAll(text.data(), text.size());
    }
    // The next line as JSON; null when none came within 10 s.
    nlohmann::json Next() {
        for (;;) {
            const std::size_t end = Buffer.find('\n');
            if (end != std::string::npos) {
                const std::string line = Buffer.substr(0, end);
                Buffer.erase(0, end + 1);
                return nlohmann::json::parse(line, nullptr, false);
            }
            if (!Fill()) return nullptr;
        }
    }
    // The next `count` raw bytes of a carried stream; fewer when they did not come.
    std::string Raw(std::size_t count) {
        while (Buffer.size() < count && Fill()) {
        }
        std::string bytes = Buffer.substr(0, count);
        Buffer.erase(0, bytes.size());
        return bytes;
    }
    // True once the server closed the connection (within 10 s).
    bool Closed() {
        while (Fill()) {
        }
        return LastReceive <= 0;
    }

    CSocket Socket;

private:
    bool Fill() {
        pollfd readable{static_cast<int>(Socket.Get()), POLLIN, 0};
        if (poll(&readable, 1, 10000) <= 0) return false;
        char chunk[512];
        LastReceive = Socket.Receive(chunk, sizeof chunk);
        if (LastReceive <= 0) return false;
        Buffer.append(chunk, static_cast<std::size_t>(LastReceive));
        return true;
    }

    std::string Buffer;
    long LastReceive = 1;
};

// An OBEX Connect, answered by the phone's echo as it was sent.
const std::string Packet("\x80\x00\x07\x10\x00\xFF\xFE", 7);

class AttachTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        PlugEchoPhone();
        Server = std::make_unique<CAttachServer>(Media,
                                                 [this](const std::string& line) { Log.Add(line); });
        ASSERT_EQ(Media->Initialize(&Events), S_OK);
        Started = true;
        ASSERT_TRUE(Log.WaitFor("DeviceArrived"));
        std::string error;
        ASSERT_EQ(Server->Start("127.0.0.1", 0, error), CListener::Outcome::Listening) << error;
    }
    void TearDown() override {
        Server->Stop();
        HostTest::TearDown();
    }
    void PlugEchoPhone() {
        Phone = sim::PlugPhone(ThreeServicePhone());
        sim::SetPhoneApplication(Phone, 0, [phone = Phone](const Bytes& in) {
            sim::PhoneSend(phone, 0, in);
        });
    }
    // A connect request for the OBEX service of `device`.
    static std::string ConnectLine(const std::string& device) {
        return JsonLine({{"request", "connect"}, {"device", device}, {"service", 1}});
    }

    CSocketLibrary Sockets;
    std::unique_ptr<CAttachServer> Server;
    // The host's sink: every device event to the log and to the server's watchers.
    CPrintingHost Events{[this](const Report& report) {
        Log.Add(report.Kind);
        Server->Publish(report);
    }};
    sim::PhoneId Phone = 0;
};

TEST_F(AttachTest, TwoClientsFollowAPhoneThatIsPluggedAgain) {
    AttachClient watcher(Server->Port());
    AttachClient lister(Server->Port());
    ASSERT_TRUE(watcher.Send(R"({"request":"watch"})"));
    ASSERT_EQ(watcher.Next().value("reply", ""), "watch");

    ASSERT_TRUE(lister.Send(R"({"request":"list"})"));
    const nlohmann::json first = lister.Next();
    ASSERT_EQ(first.value("reply", ""), "list");
    ASSERT_EQ(first["devices"].size(), 1u);
    EXPECT_EQ(first["devices"][0]["device"], "0x3001");
    EXPECT_EQ(first["devices"][0]["services"], nlohmann::json({1, 2, 3, 128}));
    const std::string identifier = first["devices"][0]["identifier"];

    sim::UnplugPhone(Phone);
    PlugEchoPhone();
    const nlohmann::json removed = watcher.Next();
    const nlohmann::json arrived = watcher.Next();
    EXPECT_EQ(removed.value("event", ""), "DeviceRemoved");
    EXPECT_EQ(removed.value("device", ""), "0x3001");
    EXPECT_EQ(arrived.value("event", ""), "DeviceArrived");
    EXPECT_EQ(arrived.value("device", ""), "0x3002");
    EXPECT_TRUE(arrived.contains("time"));

    // The same client asks again, and reaches the phone by the name it kept.
    ASSERT_TRUE(lister.Send(R"({"request":"list"})"));
    EXPECT_EQ(lister.Next()["devices"][0]["device"], "0x3002");
    ASSERT_TRUE(lister.Send(ConnectLine(identifier)));
    EXPECT_EQ(lister.Next().value("device", ""), "0x3002");
    ASSERT_TRUE(lister.Socket.SendAll(Packet.data(), Packet.size()));
    EXPECT_EQ(lister.Raw(Packet.size()), Packet);
}

TEST_F(AttachTest, ABadRequestGetsAnErrorAndTheConnectionGoesOn) {
    const struct {
        const char* Line;
        int Exit;
    } cases[] = {
        {"not json", ExitUsage},
        {R"({"request":"fly"})", ExitUsage},
        {R"({"request":"connect","service":1})", ExitUsage},
        {R"({"request":"connect","device":"0x3001","service":9})", ExitUsage},
        {R"({"request":"connect","device":"no such phone","service":1})", ExitNoDevice},
        {R"({"request":"connect","device":"0x3001","service":5})", ExitNoService},
    };
    AttachClient client(Server->Port());
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.Line);
        ASSERT_TRUE(client.Send(entry.Line));
        const nlohmann::json reply = client.Next();
        EXPECT_TRUE(reply.contains("error"));
        EXPECT_EQ(reply.value("exit", -1), entry.Exit);
    }
    ASSERT_TRUE(client.Send(R"({"request":"list"})"));
    EXPECT_EQ(client.Next().value("reply", ""), "list");
}

TEST_F(AttachTest, AClientThatLeavesFreesTheInterfaceForTheNext) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        AttachClient client(Server->Port());
        ASSERT_TRUE(client.Send(ConnectLine("Host Test Phone")));
        ASSERT_EQ(client.Next().value("reply", ""), "connect");
        ASSERT_TRUE(client.Socket.SendAll(Packet.data(), Packet.size()));
        EXPECT_EQ(client.Raw(Packet.size()), Packet);
    }
}

TEST_F(AttachTest, APhoneThatLeavesMidStreamEndsItsCarriedConnectionAndComesBackWhole) {
    AttachClient carried(Server->Port());
    ASSERT_TRUE(carried.Send(ConnectLine("Host Test Phone")));
    ASSERT_EQ(carried.Next().value("reply", ""), "connect");
    ASSERT_TRUE(carried.Socket.SendAll(Packet.data(), Packet.size()));
    ASSERT_EQ(carried.Raw(Packet.size()), Packet);
    // Half a packet is with the phone when it goes: the client sees its link end, and no
    // echo of the half comes first.
    ASSERT_TRUE(carried.Socket.SendAll(Packet.data(), 3));
    sim::UnplugPhone(Phone);
    EXPECT_TRUE(carried.Closed());
    EXPECT_EQ(carried.Raw(1), "");

    // The name the client kept reaches the phone again once it is back, on a fresh stream.
    PlugEchoPhone();
    ASSERT_TRUE(Log.WaitFor("DeviceArrived", 2));
    AttachClient again(Server->Port());
    ASSERT_TRUE(again.Send(ConnectLine("Host Test Phone")));
    ASSERT_EQ(again.Next().value("reply", ""), "connect");
    ASSERT_TRUE(again.Socket.SendAll(Packet.data(), Packet.size()));
    EXPECT_EQ(again.Raw(Packet.size()), Packet);
}

TEST_F(AttachTest, StopEndsWatchersAndCarriedStreams) {
    AttachClient watcher(Server->Port());
    AttachClient carried(Server->Port());
    ASSERT_TRUE(watcher.Send(R"({"request":"watch"})"));
    ASSERT_EQ(watcher.Next().value("reply", ""), "watch");
    ASSERT_TRUE(carried.Send(ConnectLine("0x3001")));
    ASSERT_EQ(carried.Next().value("reply", ""), "connect");
    Server->Stop();
    EXPECT_TRUE(watcher.Closed());
    EXPECT_TRUE(carried.Closed());
}

}  // namespace
}  // namespace host_test
