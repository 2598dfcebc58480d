// The bytes of a bridge connection's frames on their way from the stream's reader thread to
// the connection's writer thread: a ring of fixed size with one producer and one consumer.
// A frame costs its copy, one plain store and one plain load: the consumer, about to sleep on
// an empty ring, orders every thread of the process with one system call instead of the
// producer fencing each frame (on Linux; elsewhere, and where the system refuses, the
// producer fences each publication). The lock and the condition are taken only by a side
// that has to sleep (the ring full, or empty) and by the side that wakes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/win32.h"

class CFrameRing {
public:
    explicit CFrameRing(std::size_t capacity);
    CFrameRing(const CFrameRing&) = delete;
    CFrameRing& operator=(const CFrameRing&) = delete;

    // The producer: copies `length` bytes in, waiting while the ring is full; false, with
    // what was not copied dropped, once Drop was called (also while it waits).
    bool Put(const BYTE* bytes, std::size_t length);

    // The consumer: waits until bytes are there, and gives the first run of them that lies
    // in one piece (`length` 0: the ring was ended and everything before the end was taken).
    struct Run {
        const BYTE* Bytes = nullptr;
        std::size_t Length = 0;
    };
    Run Take();
    // The consumer: the first `length` bytes of the last run are done with.
    void Release(std::size_t length);

    // The producer: nothing waits in the ring and the consumer sleeps, so bytes may bypass
    // it (every byte put before was released, so written); false once dropped.
    bool Idle() const;

    // Any thread: from now on Put drops what it is given, at once.
    void Drop();
    // Any thread: Take gives what is left, then the end.
    void End();

private:
    // Waits under Lock until `ready`, each look after the flag that says this side sleeps:
    // the other side's next publication sees the flag, or this side sees the publication.
    // `heavy`: the process-wide fence instead of this thread's (the consumer, when the
    // producer publishes without one).
    template <class Ready>
    void Sleep(std::atomic<bool>& sleeping, bool heavy, Ready ready);
    void Wake(std::atomic<bool>& sleeping);
    void Notify();  // the lock taken and let go, then the condition
    // The producer: the bytes up to `tail` are the consumer's; wakes it if it sleeps.
    void PublishTail(std::uint64_t tail);

    const std::size_t Capacity;
    const std::unique_ptr<BYTE[]> Bytes;
    // The producer publishes with a plain store; the sleeping consumer fences the process.
    const bool LightPublication;
    // How often an empty ring is looked at again before the consumer sleeps.
    static constexpr int SpinTurns = 64;
    // How far ahead of a frame the producer asks for the lines it will write.
    static constexpr std::size_t PrefetchAhead = 2048;

    // Bytes put and taken since the start; each written by one side only, each on a cache
    // line of its own.
    alignas(64) std::atomic<std::uint64_t> Head{0};  // taken: the consumer's
    bool InBulk = false;  // the consumer's: its last Take found bytes without waiting
    std::atomic<bool> ProducerSleeps{false};
    alignas(64) std::atomic<std::uint64_t> Tail{0};  // put: the producer's
    std::uint64_t SeenHead = 0;                      // the producer's last look at Head
    alignas(64) std::atomic<bool> ConsumerSleeps{false};
    std::atomic<bool> Dropped{false};
    std::atomic<bool> Ended{false};
    std::mutex Lock;
    std::condition_variable Changed;
};
