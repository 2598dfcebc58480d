// A bridge connection's frames on their way to its client: whether the stream's reader writes a
// frame at once or the writer thread does, the client gets every byte whole and in order, also
// when the socket takes a frame only in part and when frames come one at a time.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "host/BridgeConnection.h"
#include "tests/host/SocketReading.h"

namespace {

using Bytes = std::vector<BYTE>;

// Until the writer sleeps with nothing queued (real time, at most 10 s).
bool WriterAsleep(const BridgeConnection& connection) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!connection.Outgoing.Idle()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

void SetBuffer(CSocket& socket, int option, int bytes) {
    ASSERT_EQ(setsockopt(static_cast<int>(socket.Get()), SOL_SOCKET, option, &bytes, sizeof bytes),
              0);
}

TEST(BridgeConnection, FramesReachTheClientWholeAndInOrderWhicheverThreadWritesThem) {
    struct Case {
        const char* Name;
        std::size_t Length;  // of each frame
        int Count;
        bool OneAtATime;     // each frame only once the writer sleeps with nothing queued
    };
    const Case cases[] = {
        {"a frame larger than the socket takes at once", 65535, 4, true},
        {"small frames in bulk", 64, 4000, false},
        {"small frames one at a time", 64, 200, true},
        {"mid-sized frames in bulk", 1024, 600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        CListener listener;
        std::string error;
        ASSERT_EQ(listener.Listen(0, error), CListener::Outcome::Listening) << error;
        CSocket client = ConnectLoopback(listener.Port());
        ASSERT_TRUE(client.Valid());
        BridgeConnection connection(nullptr, 100);
        connection.Socket = listener.Accept();
        ASSERT_TRUE(connection.Socket.Valid());
        // Small buffers on both ends: the socket soon takes a frame only in part.
        SetBuffer(connection.Socket, SO_SNDBUF, 16384);
        SetBuffer(client, SO_RCVBUF, 16384);
        std::thread writer([&] { connection.WriteFrames(); });
        ASSERT_TRUE(WriterAsleep(connection));

        Bytes sent;
        for (int i = 0; i < c.Count; ++i) {
            Bytes frame(c.Length);
            std::iota(frame.begin(), frame.end(), static_cast<BYTE>(i * 13));
            frame[0] = static_cast<BYTE>(i);
            sent.insert(sent.end(), frame.begin(), frame.end());
        }
        std::thread reader([&] {
            const BYTE* next = sent.data();
            for (int i = 0; i < c.Count; ++i, next += c.Length) {
                if (c.OneAtATime) {
                    EXPECT_TRUE(WriterAsleep(connection));
                }
                connection.Queue(static_cast<DWORD>(c.Length), next);
            }
        });
        const Bytes received = ReceiveUpTo(client, sent.size());
        reader.join();
        connection.Outgoing.End();
        writer.join();
        ASSERT_EQ(received.size(), sent.size());
        EXPECT_TRUE(received == sent) << "bytes out of order";
    }
}

}  // namespace
