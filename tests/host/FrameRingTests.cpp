// The ring that carries a bridge connection's frames from the stream's reader thread to its
// writer: bytes come out whole and in order across its wrap, a frame larger than the ring
// passes in pieces, and a producer held back by a full ring is let go when the ring is
// dropped.
#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "host/FrameRing.h"

namespace {

using Bytes = std::vector<BYTE>;

// What the consumer takes until the end, in pieces of at most `piece` bytes.
Bytes TakeAll(CFrameRing& ring, std::size_t piece) {
    Bytes taken;
    for (;;) {
        const CFrameRing::Run run = ring.Take();
        if (run.Length == 0) return taken;
        const std::size_t used = std::min(run.Length, piece);
        taken.insert(taken.end(), run.Bytes, run.Bytes + used);
        ring.Release(used);
    }
}

TEST(FrameRing, FramesOfEverySizeComeOutWholeAndInOrderAcrossTheWrap) {
    // Capacity 7: frames smaller, equal and larger than the ring, taken in uneven pieces.
    const std::size_t sizes[] = {1, 3, 7, 2, 16, 5, 7, 1, 40, 6};
    for (std::size_t piece : {1u, 3u, 64u}) {
        SCOPED_TRACE(piece);
        CFrameRing ring(7);
        Bytes sent;
        auto consumer = std::async(std::launch::async, [&] { return TakeAll(ring, piece); });
        BYTE next = 0;
        for (int round = 0; round < 20; ++round) {
            for (std::size_t size : sizes) {
                Bytes frame(size);
                std::iota(frame.begin(), frame.end(), next);
                next = static_cast<BYTE>(next + size);
                ASSERT_TRUE(ring.Put(frame.data(), frame.size()));
                sent.insert(sent.end(), frame.begin(), frame.end());
            }
        }
        ring.End();
        EXPECT_EQ(consumer.get(), sent);
    }
}

TEST(FrameRing, AProducerHeldByAFullRingIsLetGoWhenTheRingIsDropped) {
    CFrameRing ring(4);
    const Bytes frame{1, 2, 3, 4, 5, 6};
    auto producer = std::async(std::launch::async, [&] { return ring.Put(frame.data(), 6); });
    // The consumer takes what fitted, and no more is offered while nobody takes.
    const CFrameRing::Run run = ring.Take();
    ASSERT_GT(run.Length, 0u);
    EXPECT_EQ(run.Bytes[0], 1);
    ring.Drop();
    EXPECT_FALSE(producer.get());
    EXPECT_FALSE(ring.Put(frame.data(), 1)) << "dropped for good";
    ring.Release(run.Length);
    ring.End();
    EXPECT_LE(TakeAll(ring, 64).size(), 4u);
}

}  // namespace
