#include "host/FrameRing.h"

#include <algorithm>
#include <cstring>
#include <thread>

#ifndef _WIN32
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32
// The process-wide fence the sleeping consumer pays for, so that the producer's publication
// of each frame needs none: true once the system orders every running thread of the process
// on request.
bool ProcessFenceReady() noexcept {
    static const bool ready =
        syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    return ready;
}

void ProcessFence() noexcept {
    (void)syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
}
#else
// The Windows build fences each publication: one kind of handshake wherever it runs.
bool ProcessFenceReady() noexcept {
    return false;
}

void ProcessFence() noexcept {}
#endif

}  // namespace

CFrameRing::CFrameRing(std::size_t capacity)
    : Capacity(capacity), Bytes(std::make_unique<BYTE[]>(capacity)),
      LightPublication(ProcessFenceReady()) {}

template <class Ready>
void CFrameRing::Sleep(std::atomic<bool>& sleeping, bool heavy, Ready ready) {
    std::unique_lock<std::mutex> lock(Lock);
    // The flag, then the look, each in one order with the other side's publication and its
    // look at the flag (or behind the process fence): the other side's next publication
    // sees the flag, or this side sees the publication. Set again after a wake-up that
    // found nothing (the side that woke this one cleared it).
    for (;;) {
        sleeping.store(true);
        if (heavy) ProcessFence();
        if (ready()) break;
        Changed.wait(lock);
        if (ready()) break;
    }
    sleeping.store(false, std::memory_order_relaxed);
}

void CFrameRing::Wake(std::atomic<bool>& sleeping) {
    // After the publication: the side that sleeps is woken once, by whoever publishes first;
    // further publications pass without the lock until it sleeps again.
    if (!sleeping.load() || !sleeping.exchange(false)) return;
    Notify();
}

void CFrameRing::Notify() {
    { std::lock_guard<std::mutex> lock(Lock); }
    Changed.notify_all();
}

void CFrameRing::PublishTail(std::uint64_t tail) {
    if (!LightPublication) {
        Tail.store(tail);
        Wake(ConsumerSleeps);
        return;
    }
    // A plain store and a plain look: the sleeping consumer's process fence orders them
    // with its flag and its look.
    Tail.store(tail, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (ConsumerSleeps.load(std::memory_order_relaxed) && ConsumerSleeps.exchange(false)) {
        Notify();
    }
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
            Sleep(ProducerSleeps, false,
                  [&] { return Head.load() + Capacity != at || Dropped.load(); });
            SeenHead = Head.load(std::memory_order_acquire);
            continue;
        }
        const std::size_t offset = static_cast<std::size_t>(at % Capacity);
        const std::size_t room = std::min(Capacity - static_cast<std::size_t>(at - SeenHead),
                                          Capacity - offset);
        const std::size_t count = std::min(room, length - copied);
        // The lines the next frames take are asked for ahead, owned by the time they are
        // written: the consumer's core read them last.
        const std::size_t ahead = (offset + PrefetchAhead) % Capacity;
        for (std::size_t line = 0; line < count; line += 64) {
            __builtin_prefetch(Bytes.get() + (ahead + line) % Capacity, 1);
        }
        std::memcpy(Bytes.get() + offset, bytes + copied, count);
        copied += count;
        // A frame larger than the room: what fitted goes to the consumer first.
        if (copied < length) PublishTail(tail + copied);
    }
    PublishTail(tail + copied);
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
        Sleep(ConsumerSleeps, LightPublication,
              [&] { return Tail.load() != head || Ended.load(); });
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

bool CFrameRing::Idle() const {
    return !Dropped.load(std::memory_order_relaxed) &&
           ConsumerSleeps.load(std::memory_order_relaxed) &&
           Head.load(std::memory_order_acquire) == Tail.load(std::memory_order_relaxed);
}

void CFrameRing::Drop() {
    Dropped.store(true);
    Wake(ProducerSleeps);
}

void CFrameRing::End() {
    Ended.store(true);
    Wake(ConsumerSleeps);
}
