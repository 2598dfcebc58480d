// What carrying a phone service's bytes costs, as ratios measured in one run:
// - the frame parser against memcpy of the same bytes in the same reads, for frames of
//   3 (6 for 0x1B frames), 64, 1 KiB and 64 KiB bytes of both layouts, in reads of 65 535
//   bytes or of random sizes (vs_memcpy: memcpy's time over the parser's);
// - an echo through a stream of a started media (Send, the phone application writes the
//   packet back, DataReceived), with idle streams open beside it, against a round trip of
//   the same bytes through a plain pipe pair and an echo thread in this process (vs_pipe:
//   the pipe's time over the stream's; switches: context switches of all the process's
//   threads per round trip through the stream).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/StartedMedia.h"
#include "tests/streams/ParserProbe.h"

namespace {

using Bytes = std::vector<BYTE>;
using Clock = std::chrono::steady_clock;

constexpr DWORD ReadSize = 0xFFFF;
constexpr std::size_t StreamBytes = 4u << 20;  // parsed per iteration

Bytes ObexPacket(DWORD length) {
    Bytes packet{0x02, static_cast<BYTE>(length >> 8), static_cast<BYTE>(length & 0xFF)};
    for (DWORD i = 3; i < length; ++i) packet.push_back(static_cast<BYTE>(i * 7));
    return packet;
}

Bytes EscapeFrame(DWORD length) {
    const DWORD payload = length - 6;
    Bytes frame{0x1B, 0x01, 0x02, 0x03, static_cast<BYTE>(payload >> 8),
                static_cast<BYTE>(payload & 0xFF)};
    for (DWORD i = 0; i < payload; ++i) frame.push_back(static_cast<BYTE>(i * 13));
    return frame;
}

double Seconds(Clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

// Read sizes for a stream: whole reads, or random sizes from 1 byte to a whole read, mostly
// short, from a fixed seed.
std::vector<DWORD> ReadSizes(std::size_t total, bool random) {
    std::vector<DWORD> sizes;
    std::uint32_t seed = 0x2545F491u;
    for (std::size_t at = 0; at < total;) {
        DWORD size = ReadSize;
        if (random) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            const DWORD limit = (seed & 0x700) == 0 ? ReadSize : 4096;
            size = 1 + (seed >> 8) % limit;
        }
        size = static_cast<DWORD>(std::min<std::size_t>(size, total - at));
        sizes.push_back(size);
        at += size;
    }
    return sizes;
}

// range(0): frame length; range(1): 1 for OBEX (service 1), 0 for 0x1B frames (service 0);
// range(2): 1 for reads of random sizes, 0 for whole reads.
void ParserAgainstMemcpy(benchmark::State& state) {
    const DWORD length = static_cast<DWORD>(state.range(0));
    const bool obex = state.range(1) != 0;
    const Bytes frame = obex ? ObexPacket(length) : EscapeFrame(length);
    Bytes stream;
    while (stream.size() + frame.size() <= StreamBytes) {
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    const std::vector<DWORD> reads = ReadSizes(stream.size(), state.range(2) != 0);
    CParserProbe probe(obex ? 1 : 0);
    probe.Keep = false;
    std::vector<BYTE> target(ReadSize);
    Clock::duration parsing{}, copying{};
    for (auto _ : state) {
        const auto start = Clock::now();
        const BYTE* at = stream.data();
        for (const DWORD size : reads) {
            probe.ParseInput(size, at);
            at += size;
        }
        const auto parsed = Clock::now();
        at = stream.data();
        for (const DWORD size : reads) {
            std::memcpy(target.data(), at, size);
            benchmark::DoNotOptimize(target.data());
            benchmark::ClobberMemory();
            at += size;
        }
        const auto copied = Clock::now();
        parsing += parsed - start;
        copying += copied - parsed;
        // The whole iteration, so that a cheap parse does not buy millions of baseline copies.
        state.SetIterationTime(Seconds(copied - start));
    }
    if (probe.Delivered != state.iterations() * (stream.size() / frame.size())) {
        state.SkipWithError("frames lost");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.counters["vs_memcpy"] = Seconds(copying) / Seconds(parsing);
    state.counters["ns_per_frame"] =
        Seconds(parsing) * 1e9 / static_cast<double>(probe.Delivered ? probe.Delivered : 1);
}
BENCHMARK(ParserAgainstMemcpy)
    ->ArgNames({"length", "obex", "random"})
    ->ArgsProduct({{3, 64, 1024, 65535}, {1}, {0, 1}})
    ->ArgsProduct({{6, 64, 1024, 65535}, {0}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// A pipe pair and a thread that writes back whatever arrives: the round trip without the
// module, its driver or its threads.
class PipeEcho {
public:
    PipeEcho() {
        Opened = pipe(Out) == 0 && pipe(Back) == 0;
        Echo = std::thread([this] {
            std::vector<BYTE> buffer(ReadSize);
            for (;;) {
                const ssize_t got = read(Out[0], buffer.data(), buffer.size());
                if (got <= 0) break;
                if (!WriteAll(Back[1], buffer.data(), static_cast<std::size_t>(got))) break;
            }
        });
    }
    ~PipeEcho() {
        close(Out[1]);
        Echo.join();
        close(Out[0]);
        close(Back[0]);
        close(Back[1]);
    }
    bool RoundTrip(const Bytes& frame, std::vector<BYTE>& received) {
        if (!WriteAll(Out[1], frame.data(), frame.size())) return false;
        std::size_t have = 0;
        while (have < frame.size()) {
            const ssize_t got = read(Back[0], received.data() + have, frame.size() - have);
            if (got <= 0) return false;
            have += static_cast<std::size_t>(got);
        }
        return true;
    }
    bool Opened = false;

private:
    static bool WriteAll(int fd, const BYTE* bytes, std::size_t size) {
        while (size > 0) {
            const ssize_t put = write(fd, bytes, size);
            if (put <= 0) return false;
            bytes += put;
            size -= static_cast<std::size_t>(put);
        }
        return true;
    }
    int Out[2] = {-1, -1};
    int Back[2] = {-1, -1};
    std::thread Echo;
};

// range(0): the OBEX packet's length; range(1): streams open beside the echoing one, on
// other phones, that carry nothing. The iteration time is one frame's round trip through the
// stream of a started media: Send, the phone application writes the packet back, the reader
// thread delivers it (DataReceived).
void EchoWithMedia(benchmark::State& state) {
    const Bytes frame = ObexPacket(static_cast<DWORD>(state.range(0)));
    const int idle = static_cast<int>(state.range(1));
    bench::CStartedMedia media(1 + idle);
    bench::CCountingStreamHost host;
    bench::CCountingStreamHost quiet;
    std::vector<IDataStreamMM*> streams;
    IDataStreamMM* echo = media.Ready ? media.OpenObex(0, &host) : nullptr;
    for (int i = 1; echo != nullptr && i <= idle; ++i) {
        IDataStreamMM* stream = media.OpenObex(i, &quiet);
        if (stream == nullptr) break;
        streams.push_back(stream);
    }
    PipeEcho pipe;
    if (echo == nullptr || streams.size() != static_cast<std::size_t>(idle) || !pipe.Opened) {
        state.SkipWithError("no media, stream or pipe");
    } else {
        std::vector<BYTE> received(frame.size());
        Clock::duration streamed{}, piped{};
        long switches = 0;
        std::size_t frames = 0;
        for (auto _ : state) {
            const long switchesBefore = bench::ProcessSwitches();
            const auto start = Clock::now();
            const bool sent = SUCCEEDED(echo->Send(static_cast<DWORD>(frame.size()), frame.data()));
            if (!sent || !host.WaitFrames(++frames)) {
                state.SkipWithError("echo lost");
                break;
            }
            const auto echoed = Clock::now();
            switches += bench::ProcessSwitches() - switchesBefore;
            const auto piping = Clock::now();
            if (!pipe.RoundTrip(frame, received)) {
                state.SkipWithError("pipe failed");
                break;
            }
            const auto returned = Clock::now();
            streamed += echoed - start;
            piped += returned - piping;
            state.SetIterationTime(Seconds(echoed - start));
        }
        const double rounds = static_cast<double>(state.iterations());
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
        if (Seconds(streamed) > 0) state.counters["vs_pipe"] = Seconds(piped) / Seconds(streamed);
        if (rounds > 0) state.counters["switches"] = static_cast<double>(switches) / rounds;
    }
    for (IDataStreamMM* stream : streams) {
        stream->Close();
        stream->Release();
    }
    if (echo != nullptr) {
        echo->Close();
        echo->Release();
    }
}
BENCHMARK(EchoWithMedia)
    ->ArgNames({"length", "idle"})
    ->ArgsProduct({{64, 1024, 65535}, {0, 10, 100}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
