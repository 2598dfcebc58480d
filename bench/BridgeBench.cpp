// What the TCP bridge costs (usbmm bridge): a client's frames carried through the bridge to a
// stream of a started media, echoed by the simulated phone and carried back, against a direct
// echo over loopback TCP in this process, for OBEX frames of 64 B, 1 KiB and 64 KiB:
// - bulk: 1 MiB of frames written by one thread while another reads the echo;
// - ping-pong: one frame out, its echo back, then the next.
// vs_tcp: the direct echo's time over the bridge's.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/StartedMedia.h"
#include "host/Bridge.h"
#include "host/Socket.h"

namespace {

using Bytes = std::vector<BYTE>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t BulkBytes = 1u << 20;

Bytes Frames(DWORD length, std::size_t total) {
    Bytes frames;
    while (frames.size() + length <= total) {
        frames.push_back(0x02);
        frames.push_back(static_cast<BYTE>(length >> 8));
        frames.push_back(static_cast<BYTE>(length & 0xFF));
        for (DWORD i = 3; i < length; ++i) frames.push_back(static_cast<BYTE>(i * 7));
    }
    return frames;
}

// Reads exactly `count` bytes; false when the peer closed or nothing came for 10 s.
bool ReceiveAll(CSocket& socket, BYTE* buffer, std::size_t count) {
    std::size_t have = 0;
    while (have < count) {
        pollfd readable{static_cast<int>(socket.Get()), POLLIN, 0};
        if (poll(&readable, 1, 10000) <= 0) return false;
        const long got = socket.Receive(buffer + have, count - have);
        if (got <= 0) return false;
        have += static_cast<std::size_t>(got);
    }
    return true;
}

// A loopback TCP server that writes back whatever arrives, on one connection.
class CDirectEcho {
public:
    CDirectEcho() {
        std::string error;
        if (Listener.Listen(0, error) != CListener::Outcome::Listening) return;
        Echo = std::thread([this] {
            CSocket peer = Listener.Accept();
            std::vector<BYTE> buffer(0x10000);
            while (peer.Valid()) {
                const long got = peer.Receive(buffer.data(), buffer.size());
                if (got <= 0 || !peer.SendAll(buffer.data(), static_cast<std::size_t>(got))) break;
            }
        });
        Client = ConnectLoopback(Listener.Port());
    }
    ~CDirectEcho() {
        Client = CSocket();
        Listener.Wake();  // an echo thread that got no client ends too
        if (Echo.joinable()) Echo.join();
    }
    CListener Listener;
    std::thread Echo;
    CSocket Client;
};

// The client's end of a bridge to the OBEX stream of an echoing phone.
class CBridgedEcho {
public:
    CBridgedEcho() : Media(1) {
        if (!Media.Ready) return;
        Bridge = std::make_unique<CBridge>(Media.Media, 0x3001, 1, [](const BridgeEvent&) {});
        std::string error;
        if (Bridge->Start(0, error) != CListener::Outcome::Listening) return;
        Client = ConnectLoopback(Bridge->Port());
    }
    ~CBridgedEcho() {
        Client = CSocket();
        if (Bridge) Bridge->Stop();
    }
    CSocketLibrary Sockets;
    bench::CStartedMedia Media;
    std::unique_ptr<CBridge> Bridge;
    CSocket Client;
};

// One batch out on a writing thread and back on this one; false on a loss.
bool Bulk(CSocket& client, const Bytes& frames, Bytes& received) {
    bool sent = false;
    std::thread writer([&] { sent = client.SendAll(frames.data(), frames.size()); });
    const bool back = ReceiveAll(client, received.data(), frames.size());
    writer.join();
    return sent && back;
}

bool PingPong(CSocket& client, const Bytes& frame, Bytes& received) {
    return client.SendAll(frame.data(), frame.size()) &&
           ReceiveAll(client, received.data(), frame.size());
}

// range(0): frame length; range(1): 1 for bulk, 0 for ping-pong. The iteration time is the
// bridge's: one batch, or one round trip.
void BridgeAgainstTcp(benchmark::State& state) {
    const DWORD length = static_cast<DWORD>(state.range(0));
    const bool bulk = state.range(1) != 0;
    const Bytes frames = Frames(length, bulk ? BulkBytes : length);
    CBridgedEcho bridged;
    CDirectEcho direct;
    if (!bridged.Client.Valid() || !direct.Client.Valid()) {
        state.SkipWithError("no bridge or echo");
        return;
    }
    Bytes received(frames.size());
    Clock::duration throughBridge{}, throughTcp{};
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool carried = bulk ? Bulk(bridged.Client, frames, received)
                                  : PingPong(bridged.Client, frames, received);
        const auto bridgedEnd = Clock::now();
        const bool echoed = bulk ? Bulk(direct.Client, frames, received)
                                 : PingPong(direct.Client, frames, received);
        const auto directEnd = Clock::now();
        if (!carried || !echoed) {
            state.SkipWithError("echo lost");
            break;
        }
        throughBridge += bridgedEnd - start;
        throughTcp += directEnd - bridgedEnd;
        state.SetIterationTime(std::chrono::duration<double>(bridgedEnd - start).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames.size()));
    if (throughBridge.count() > 0) {
        state.counters["vs_tcp"] = std::chrono::duration<double>(throughTcp).count() /
                                   std::chrono::duration<double>(throughBridge).count();
    }
}
BENCHMARK(BridgeAgainstTcp)
    ->ArgNames({"length", "bulk"})
    ->ArgsProduct({{64, 1024, 65535}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
