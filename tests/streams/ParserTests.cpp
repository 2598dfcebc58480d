// The frame parser: both layouts, frames across and within chunks, frames that can never
// complete or cannot fit, the same frames whatever the chunking, and where the bytes handed
// up lie.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/streams/ParserProbe.h"

namespace {

using Bytes = std::vector<BYTE>;

// An OBEX packet of `length` bytes in all (at least 3): code, length, then a counting body.
Bytes Obex(BYTE code, DWORD length) {
    Bytes packet{code, static_cast<BYTE>(length >> 8), static_cast<BYTE>(length & 0xFF)};
    for (DWORD i = 3; i < length; ++i) packet.push_back(static_cast<BYTE>(i * 7));
    return packet;
}

// A 0x1B frame with three header bytes and `payload` counting bytes.
Bytes Escape(DWORD payload, BYTE header = 0x20) {
    Bytes frame{0x1B, header, static_cast<BYTE>(header + 1), static_cast<BYTE>(header + 2),
                static_cast<BYTE>(payload >> 8), static_cast<BYTE>(payload & 0xFF)};
    for (DWORD i = 0; i < payload; ++i) frame.push_back(static_cast<BYTE>(i * 13 + 1));
    return frame;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<Bytes> Parse(DWORD service, const std::vector<Bytes>& chunks) {
    CParserProbe probe(service);
    for (const Bytes& chunk : chunks) {
        probe.ParseInput(static_cast<DWORD>(chunk.size()), chunk.data());
        EXPECT_TRUE(probe.WithinBuffer());
    }
    return probe.Frames;
}

struct Case {
    std::string Name;
    DWORD Service;
    std::vector<Bytes> Chunks;
    std::vector<Bytes> Frames;
};

std::vector<Case> Cases() {
    const Bytes put = Obex(0x02, 10);
    const Bytes ok = Obex(0xA0, 3);
    const Bytes big = Obex(0x03, 0xFFFF);
    const Bytes frame = Escape(4);
    const Bytes empty = Escape(0);
    const Bytes largest = Escape(65529);
    return {
        {"obex whole", 1, {put}, {put}},
        {"obex split over three reads", 2, {Bytes(put.begin(), put.begin() + 1),
                                            Bytes(put.begin() + 1, put.begin() + 6),
                                            Bytes(put.begin() + 6, put.end())}, {put}},
        {"obex several in one read, partial tail waits", 3,
         {Join({put, ok, Bytes(put.begin(), put.begin() + 4)})}, {put, ok}},
        {"obex tail completes with the next read", 4,
         {Join({ok, Bytes(put.begin(), put.begin() + 4)}), Bytes(put.begin() + 4, put.end())},
         {ok, put}},
        {"obex length 3 delivered at its third byte", 5, {ok}, {ok}},
        {"obex 65535 bytes fill the buffer exactly", 1, {big, ok}, {big, ok}},
        // Lengths below 3 can never complete: the header goes, the next byte starts a packet.
        {"obex length 2 is dropped", 1, {Join({Bytes{0x90, 0x00, 0x02}, ok})}, {ok}},
        {"obex length 0 is dropped, later packets intact", 1,
         {Join({Bytes{0x90, 0x00, 0x00}, put, Bytes{0x91, 0x00, 0x01}, ok})}, {put, ok}},
        {"escape whole", 0, {frame}, {frame}},
        {"escape bytes before 0x1B dropped", 0, {Join({Bytes{0x00, 0x41, 0x42}, frame})}, {frame}},
        {"escape length 0 gives 6 bytes", 0, {Join({empty, frame})}, {empty, frame}},
        {"escape split at every header byte", 0,
         {Bytes{0x1B}, Bytes{0x20}, Bytes{0x21}, Bytes{0x22}, Bytes{0x00}, Bytes{0x04},
          Bytes(frame.begin() + 6, frame.end())}, {frame}},
        {"escape largest payload fits", 0, {largest, frame}, {largest, frame}},
        // A payload of 65 530 cannot fit: dropped, and the next 0x1B starts the next frame.
        {"escape payload above 65529 dropped", 0,
         {Join({Bytes{0x1B, 0x01, 0x02, 0x03, 0xFF, 0xFA}, Bytes(100, 0x55), frame})}, {frame}},
        {"escape 0x1B inside a dropped header starts nothing", 0,
         {Join({Bytes{0x1B, 0x1B, 0x1B, 0x1B, 0xFF, 0xFF}, frame})}, {frame}},
        {"service 128 uses the escape layout", 128, {Join({Bytes{0x42}, frame})}, {frame}},
    };
}

TEST(FrameParser, YieldsTheFramesOfEachStream) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Parse(c.Service, c.Chunks), c.Frames);
    }
}

TEST(FrameParser, AnySplitYieldsTheSameFrames) {
    std::mt19937 random(12345);
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.Name);
        const Bytes stream = [&] {
            Bytes all;
            for (const Bytes& chunk : c.Chunks) all.insert(all.end(), chunk.begin(), chunk.end());
            return all;
        }();
        const std::vector<Bytes> whole = Parse(c.Service, {stream});
        for (int round = 0; round < 20; ++round) {
            std::vector<Bytes> chunks;
            std::size_t at = 0;
            while (at < stream.size()) {
                const std::size_t left = stream.size() - at;
                const std::size_t size =
                    round == 0 ? 1 : 1 + random() % std::min<std::size_t>(left, 1 + random() % 9000);
                chunks.emplace_back(stream.begin() + at, stream.begin() + at + size);
                at += size;
            }
            ASSERT_EQ(Parse(c.Service, chunks), whole) << "round " << round;
        }
    }
}

// A frame whole within a read is handed up from the read itself; one split across reads
// from the frame buffer once its last byte came.
TEST(FrameParser, WholeFramesComeFromTheReadAndSplitOnesAreAssembled) {
    for (const DWORD service : {1u, 0u}) {
        SCOPED_TRACE(service);
        const Bytes a = service == 0 ? Escape(0) : Obex(0xA0, 3);
        const Bytes b = service == 0 ? Escape(300) : Obex(0x02, 300);
        const Bytes first = Join({a, b, Bytes(b.begin(), b.begin() + 2)});
        const Bytes second(b.begin() + 2, b.end());
        CParserProbe probe(service);
        const Bytes* read = nullptr;
        std::vector<bool> inRead;
        probe.OnFrame = [&](DWORD length, const BYTE* bytes) {
            inRead.push_back(bytes >= read->data() && bytes + length <= read->data() + read->size());
        };
        for (const Bytes* chunk : {&first, &second}) {
            read = chunk;
            probe.ParseInput(static_cast<DWORD>(chunk->size()), chunk->data());
        }
        EXPECT_EQ(probe.Frames, (std::vector<Bytes>{a, b, b}));
        EXPECT_EQ(inRead, (std::vector<bool>{true, true, false}));
    }
}

TEST(FrameParser, ServiceStaysWhileFramingFollowsTheEscapeLayout) {
    CParserProbe probe(128);
    EXPECT_EQ(probe.GetService(), 128u);
    EXPECT_EQ(probe.ActiveFraming(), CParserProbe::Framing::Escaped);
}

TEST(FrameParser, ClosingInsideAFrameStopsTheRestOfTheChunk) {
    const Bytes ok = Obex(0xA0, 3);
    CParserProbe probe(1);
    probe.OnFrame = [&](DWORD, const BYTE*) { (void)probe.Close(); };
    const Bytes chunk = Join({ok, ok, ok});
    probe.ParseInput(static_cast<DWORD>(chunk.size()), chunk.data());
    EXPECT_EQ(probe.Delivered, 1u);
    probe.ParseInput(static_cast<DWORD>(chunk.size()), chunk.data());
    EXPECT_EQ(probe.Delivered, 1u) << "a closed connection parses nothing";
}

}  // namespace
