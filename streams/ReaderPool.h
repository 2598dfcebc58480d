// The process's reader threads, shared by every open stream. Streams join wait groups of at
// most GroupMembers; one thread at a time, the group's leader, waits on all of a group's
// handles at once (each member's, plus the group's own wake-up), and the member whose handle
// was signalled or whose deadline passed gets a turn on that thread. A turn that is about to
// run host code first makes sure another thread leads the rest of the group (an idle thread
// woken, or a new one), so a host blocked in one stream's notification never holds up another
// stream; a turn that needs no host code stays on the leader, and the thread that collects a
// read also delivers it and issues the next one. A member that goes to the host while others
// of its group wait leaves the group with its thread, which then leads a group of its own (as
// long as there are fewer than SpareGroups groups beyond those the members need): a busy
// stream beside idle ones costs no hand-over per read. Threads: one per group with members, one per
// turn in the host, and at most IdleThreads idle ones besides those that still have a request
// of theirs pending (a thread never ends before the requests it issued, which the system would
// cancel). The last thread ends as the last member leaves, so no module code runs once the
// host let its last stream go.
//
// Lock: the pool's own (a leaf, taken alone; held across a thread's creation but never while
// a member's turn runs or a thread waits).
#pragma once

#include <atomic>
#include <vector>

#include "platform/win32.h"

// The requests one pool thread issued that have not ended: the thread stays until they have.
class CIssuedRequests {
public:
    void Add() noexcept { Count.fetch_add(1, std::memory_order_relaxed); }
    // Any thread, once a request counted here completed or was cancelled and drained.
    void Ended() noexcept { Count.fetch_sub(1, std::memory_order_release); }
    bool None() const noexcept { return Count.load(std::memory_order_acquire) == 0; }

private:
    std::atomic<long> Count{0};
};

class CReaderTurn;

// One stream's reads as the pool serves them. At most one thread at a time is inside the
// member (Waits, Serve, Left); the pool orders one thread's use before the next's.
class CPoolMember {
public:
    static constexpr DWORD MaxHandles = 4;
    // What ends a member's wait: any of its handles signalled, its deadline passed, or at
    // once (Due).
    struct CWaits {
        HANDLE Handles[MaxHandles] = {};
        DWORD Count = 0;
        bool Due = false;
        bool Timed = false;
        DWORD Deadline = 0;  // GetTickCount's value
    };

    // Pool thread, pool lock held, the member not in a turn: its waits. Must not block.
    virtual void Waits(CWaits& waits) noexcept = 0;
    // Pool thread: the member's turn, once its wait ended. True to wait again; false when its
    // reads are over, after which the member leaves its group. May run host code only after
    // turn.BeforeHost() said yes.
    virtual bool Serve(CReaderTurn& turn) noexcept = 0;
    // The member's last act, after it left the pool (no pool lock held): may free the member
    // and its stream; the calling thread runs no code of either afterwards.
    virtual void Left() noexcept = 0;

protected:
    ~CPoolMember() = default;
};

class CReaderPool {
public:
    static constexpr DWORD GroupMembers = (MAXIMUM_WAIT_OBJECTS - 1) / CPoolMember::MaxHandles;
    static constexpr DWORD IdleThreads = 4;
    // Groups beyond those the members fill, for busy members that left theirs: each costs a
    // thread, which a host under Wine pays with 2 MiB of its address space.
    static constexpr DWORD SpareGroups = 4;

    CReaderPool();
    ~CReaderPool();
    CReaderPool(const CReaderPool&) = delete;
    CReaderPool& operator=(const CReaderPool&) = delete;

    // Any thread, a pool thread in a turn too: the member joins a group and a thread waits
    // for it (its first turn comes at once if it is Due) before this returns. False when no
    // thread could be had: the member did not join. Takes the pool's lock.
    bool Join(CPoolMember& member);

private:
    struct CGroup;
    struct CThread;
    struct CEntry {
        CPoolMember* Member;
        bool Serving = false;
    };
    struct CGroup {
        std::vector<CEntry> Members;
        CThread* Leader = nullptr;
        bool LeaderServing = false;  // the leader is in a turn, not waiting
        HANDLE Wake = nullptr;       // auto-reset: the members changed
        DWORD Next = 0;              // the member first looked at, turn by turn
    };
    struct CThread {
        HANDLE Wake = nullptr;  // auto-reset: an idle thread was given a group, or told to end
        CGroup* Group = nullptr;
        CIssuedRequests Issued;
    };
    friend class CReaderTurn;

    static DWORD WINAPI ThreadMain(LPVOID thread);
    void Run(CThread& self);
    // Lock held: one wait of the leader `self` and the turn it ends in.
    void Lead(CThread& self);
    // Lock held: makes sure a thread waits for `group`: its leader woken if it waits, or a new
    // leader (idle or created) if it has none or its leader is in a turn. False, with nothing
    // changed, when no thread could be made.
    bool EnsureWaiter(CGroup& group);
    // Lock held: the group's members other than those in a turn.
    static bool OthersWaiting(const CGroup& group, const CPoolMember* except);
    // Lock held: a new empty group (null when out of memory or events).
    CGroup* NewGroup();
    void DeleteGroup(CGroup* group);
    // Lock held, in `self`'s turn of `member` as the leader of `group`: another thread leads
    // the rest of the group; the member goes with `self` into a group of its own when there
    // is room for one more group. False, with nothing changed, when no thread could be had.
    bool HandOn(CThread& self, CGroup*& group, CPoolMember& member);
    CThread* NewThread(CGroup* group);
    void EndThread(CThread* self);

    CRITICAL_SECTION Lock;
    std::vector<CGroup*> Groups;
    std::vector<CThread*> Threads;
    std::vector<CThread*> Idle;
    std::size_t Members = 0;  // counted until their Left has returned
};

// A member's turn on a pool thread.
class CReaderTurn {
public:
    // Before the member runs host code: another thread leads the rest of its group. False
    // when none could be had; the member then keeps what it has and asks for a later turn.
    bool BeforeHost();
    // The turn's thread's requests: a request issued in the turn is counted there until it ends.
    CIssuedRequests& Issued() noexcept { return Self.Issued; }
    // The member's handle whose signal began the turn (null: due, or its deadline). The wait
    // reports the first of the member's handles that was signalled, in the order Waits gave.
    HANDLE Signalled() const noexcept { return Handle; }

private:
    friend class CReaderPool;
    CReaderTurn(CReaderPool& pool, CReaderPool::CThread& self, CReaderPool::CGroup& group,
                CPoolMember& member, HANDLE signalled) noexcept
        : Pool(pool), Self(self), Group(&group), Member(member), Handle(signalled) {}
    CReaderPool& Pool;
    CReaderPool::CThread& Self;
    CReaderPool::CGroup* Group;  // the member's, which BeforeHost may change
    CPoolMember& Member;
    HANDLE Handle;
};

// The process's pool, built when the module is loaded.
extern CReaderPool ReaderPool;
