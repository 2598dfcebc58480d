// The one owner of a stream's life: a single interlocked count for every party that keeps
// the stream, a teardown that runs once, and the free that follows the last party out.
//
// Who holds a stream, and when:
// - the host: one reference per AddRef, the first being the one OpenStream hands out;
// - the server object: the stream's first reference, for as long as the phone may speak;
// - the module, for each call that hands the stream to the host (IncomingConnection) and for
//   each registry walk that calls into it (the media's stop);
// - the reader thread of each open, from its start to its very last step.
// The first three kinds keep the stream wanted. The party that lets go of the last of them
// runs the teardown, once, on its own thread: it closes the stream, which stops the threads
// (within one bounded wait, never waiting for itself). A thread's hold only keeps the
// memory: whoever leaves last of all, teardown or thread, frees it.
// Once teardown began nothing revives the stream: AddRef and TryHold refuse.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win32.h"

class CStreamLife {
public:
    // What the owner supplies: the teardown (once) and the free (once, last).
    class COwner {
    public:
        virtual void Teardown() noexcept = 0;
        virtual void Free() noexcept = 0;

    protected:
        ~COwner() = default;
    };

    explicit CStreamLife(COwner& owner) noexcept : Owner(owner) {}
    CStreamLife(const CStreamLife&) = delete;
    CStreamLife& operator=(const CStreamLife&) = delete;

    // Any thread. A reference or hold that keeps the stream wanted; refused (false, 0) once
    // teardown began. `count`: the wanted count after it.
    bool TryHold(ULONG* count = nullptr) noexcept;
    // Any thread. Lets go of one reference or hold; the last one runs the teardown on this
    // thread and may free the stream: the caller touches nothing of it afterwards. The
    // count left (0 once teardown began).
    ULONG Leave() noexcept;
    // For a stream no party ever held: runs the teardown and frees it.
    void Abandon() noexcept;

    // A running thread's hold, taken by a party that holds the stream wanted, on behalf of
    // the thread it starts; the thread leaves it as its last step (which may free the stream).
    void EnterThread() noexcept { Word.fetch_add(ThreadUnit, std::memory_order_relaxed); }
    void LeaveThread() noexcept;

    // Any thread: whether teardown began (the media's first reference asks it).
    bool TornDown() const noexcept { return (Word.load() & TornBit) != 0; }

private:
    // One 64-bit word: the threads in the low byte, the wanted count above it (55 bits: no
    // host can AddRef into the teardown bit), and the teardown bit.
    static constexpr std::uint64_t ThreadUnit = 1;
    static constexpr std::uint64_t ThreadMask = 0xFF;
    static constexpr std::uint64_t WantedUnit = 0x100;
    static constexpr std::uint64_t WantedMask = 0x7FFFFFFFFFFFFF00;
    static constexpr std::uint64_t TornBit = 0x8000000000000000;

    void LeaveUnit(std::uint64_t unit) noexcept;
    // A count as COM reports it: saturated at the largest ULONG.
    static ULONG Reported(std::uint64_t wanted) noexcept;

    COwner& Owner;
    std::atomic<std::uint64_t> Word{0};
};
