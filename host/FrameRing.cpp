#include "host/FrameRing.h"

#include <algorithm>
#include <cstring>
#include <thread>

CFrameRing::CFrameRing(std::size_t capacity)
    : Capacity(capacity), Bytes(std::make_unique<BYTE[]>(capacity)) {}

template <class Ready>
void CFrameRing::Sleep(std::atomic<bool>& sleeping, Ready ready) {
    std::unique_lock<std::mutex> lock(Lock);
    for (;;) {
        // Set again after each wake-up, since the side that woke this one cleared it.
        sleeping.store(true);
        if (ready()) break;
        Changed.wait(lock);
    }
    sleeping.store(false);
}

void CFrameRing::Wake(std::atomic<bool>& sleeping) {
    // After the publication (both in one order with the sleeper's flag and look): the side
    // that sleeps is woken once, by whoever publishes first; further publications pass
    // without the lock until it sleeps again.
    if (!sleeping.load() || !sleeping.exchange(false)) return;
    { std::lock_guard<std::mutex> lock(Lock); }
    Changed.notify_all();
}

bool CFrameRing::Put(const BYTE* bytes, std::size_t length) {
    const std::uint64_t tail = Tail.load(std::memory_order_relaxed);
    std::size_t copied = 0;
    while (copied < length) {
        if (Dropped.load(std::memory_order_relaxed)) return false;
        const std::uint64_t at = tail + copied;
        // The consumer's progress is read again only when the room seen so far is used up.
        if (at - SeenHead == Capacity) SeenHead = Head.load(std::memory_order_acquire);
        if (at - SeenHead == Capacity) {
            Sleep(ProducerSleeps, [&] { return Head.load() + Capacity != at || Dropped.load(); });
            SeenHead = Head.load(std::memory_order_acquire);
            continue;
        }
        const std::size_t offset = static_cast<std::size_t>(at % Capacity);
        const std::size_t room = std::min(Capacity - static_cast<std::size_t>(at - SeenHead),
                                          Capacity - offset);
        const std::size_t count = std::min(room, length - copied);
        std::memcpy(Bytes.get() + offset, bytes + copied, count);
        copied += count;
        if (copied < length) {
            // A frame larger than the room: what fitted goes to the consumer first.
            Tail.store(tail + copied);
            Wake(ConsumerSleeps);
        }
    }
    Tail.store(tail + copied);
    Wake(ConsumerSleeps);
    return true;
}

CFrameRing::Run CFrameRing::Take() {
    const std::uint64_t head = Head.load(std::memory_order_relaxed);
    std::uint64_t tail = Tail.load(std::memory_order_acquire);
    // Frames in bulk come a few hundred nanoseconds apart: while they came faster than the
    // consumer took them, a few turns given to the other threads first spare the producer a
    // wake-up for each one. An answer to a question is awaited asleep at once.
    for (int turn = 0; InBulk && tail == head && turn < SpinTurns && !Ended.load(); ++turn) {
        std::this_thread::yield();
        tail = Tail.load(std::memory_order_acquire);
    }
    InBulk = tail != head;
    if (tail == head) {
        Sleep(ConsumerSleeps, [&] { return Tail.load() != head || Ended.load(); });
        tail = Tail.load(std::memory_order_acquire);
        if (tail == head) return {};
    }
    const std::size_t offset = static_cast<std::size_t>(head % Capacity);
    return {Bytes.get() + offset,
            std::min(static_cast<std::size_t>(tail - head), Capacity - offset)};
}

void CFrameRing::Release(std::size_t length) {
    Head.store(Head.load(std::memory_order_relaxed) + length);
    Wake(ProducerSleeps);
}

void CFrameRing::Drop() {
    Dropped.store(true);
    Wake(ProducerSleeps);
}

void CFrameRing::End() {
    Ended.store(true);
    Wake(ConsumerSleeps);
}
