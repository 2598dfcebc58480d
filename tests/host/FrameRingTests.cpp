// The ring that carries a bridge connection's frames from the stream's reader thread to its
// writer: bytes come out whole and in order across its wrap, a frame larger than the ring
// passes in pieces, a consumer asleep on an empty ring wakes for frames that fill it exactly,
// the producer then waits for room, it sees when the ring may be bypassed, and a producer
// held back by a full ring is let go when the ring is dropped.
#include <gtest/gtest.h>

#include <chrono>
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

// Until the consumer sleeps on the empty ring (real time, at most 10 s).
bool ConsumerAsleep(const CFrameRing& ring) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ring.Idle()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(FrameRing, ASleepingConsumerWakesForFramesThatFillTheRingExactly) {
    struct Case {
        std::size_t Capacity;
        std::vector<std::size_t> Frames;  // adding up to the capacity
    };
    const Case cases[] = {{1, {1}}, {7, {7}}, {7, {3, 4}}, {7, {1, 1, 1, 1, 1, 1, 1}},
                          {64, {60, 4}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.Capacity << ", "
                                        << c.Frames.size() << " frames");
        CFrameRing ring(c.Capacity);
        auto first = std::async(std::launch::async, [&] {
            // Nothing released: each run starts at the first byte, until the ring is full
            // (the wake-up may come before the last frame).
            CFrameRing::Run run;
            do {
                run = ring.Take();
            } while (run.Length != 0 && run.Length < c.Capacity);
            return Bytes(run.Bytes, run.Bytes + run.Length);
        });
        ASSERT_TRUE(ConsumerAsleep(ring));
        Bytes sent;
        BYTE next = 1;
        for (std::size_t size : c.Frames) {
            Bytes frame(size);
            std::iota(frame.begin(), frame.end(), next);
            next = static_cast<BYTE>(next + size);
            ASSERT_TRUE(ring.Put(frame.data(), frame.size()));
            sent.insert(sent.end(), frame.begin(), frame.end());
        }
        EXPECT_EQ(first.get(), sent);
        EXPECT_FALSE(ring.Idle()) << "bytes wait in the ring";
        // Full: the next frame waits for the room the consumer gives back.
        const BYTE last = 0xEE;
        auto producer = std::async(std::launch::async, [&] { return ring.Put(&last, 1); });
        ring.Release(c.Capacity);
        EXPECT_TRUE(producer.get());
        const CFrameRing::Run run = ring.Take();
        ASSERT_EQ(run.Length, 1u);
        EXPECT_EQ(run.Bytes[0], last);
        ring.Release(1);
        ring.End();
        EXPECT_EQ(ring.Take().Length, 0u);
    }
}

TEST(FrameRing, MayBeBypassedOnlyWhileEmptyWithItsConsumerAsleepAndNotDropped) {
    CFrameRing ring(16);
    EXPECT_FALSE(ring.Idle()) << "no consumer sleeps yet";
    auto consumer = std::async(std::launch::async, [&] { return TakeAll(ring, 64); });
    ASSERT_TRUE(ConsumerAsleep(ring));
    const Bytes frame{1, 2, 3};
    ASSERT_TRUE(ring.Put(frame.data(), frame.size()));
    ASSERT_TRUE(ConsumerAsleep(ring)) << "the consumer took the frame and sleeps again";
    ring.Drop();
    EXPECT_FALSE(ring.Idle()) << "dropped";
    ring.End();
    EXPECT_EQ(consumer.get(), frame);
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
