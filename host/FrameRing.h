// The bytes of a bridge connection's frames on their way from the stream's reader thread to
// the connection's writer thread: a ring of fixed size with one producer and one consumer.
// A frame costs its copy, one store and one load; the lock and the condition are taken only
// by a side that has to sleep (the ring full, or empty) and by the side that wakes it.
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

    // Any thread: from now on Put drops what it is given, at once.
    void Drop();
    // Any thread: Take gives what is left, then the end.
    void End();

private:
    // Waits under Lock until `ready`, each look after the flag that says this side sleeps:
    // the other side's next publication sees the flag, or this side sees the publication.
    template <class Ready>
    void Sleep(std::atomic<bool>& sleeping, Ready ready);
    void Wake(std::atomic<bool>& sleeping);

    const std::size_t Capacity;
    const std::unique_ptr<BYTE[]> Bytes;
    // How often an empty ring is looked at again before the consumer sleeps.
    static constexpr int SpinTurns = 64;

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
