// The turn that the host's opens of phone interfaces and discovery's requests to listed phones
// take: interfaces are opened without sharing, so a probe's file would fail a stream's open,
// and a stream's file a probe's request. The host's side (OpenStream's whole run, and
// Uninitialize passing once) says that it wants the turn and waits for it; discovery only
// tries for it, and its rounds under the turn watch Wanted(), which cuts them at once. So a
// host's open waits for an open under way, never for a listed phone's silent request.
//
// Wanted() is set from a host's first step until discovery next tries for the turn; a try
// that finds a host waiting gives the turn up at once. Each side sets or resets the event
// before it looks at the other's step, so one of them always sees the other.
//
// Lock order: the turn is OpenLock (module/LockOrder.h).
#pragma once

#include <atomic>

#include "module/Owners.h"
#include "platform/win32.h"

class COpenTurn {
public:
    COpenTurn() noexcept;
    ~COpenTurn();
    COpenTurn(const COpenTurn&) = delete;
    COpenTurn& operator=(const COpenTurn&) = delete;

    // The host's side, any thread. Blocks until an open under way ends or discovery's round
    // under the turn is cut (its requests cancelled and their files closed).
    void Enter() noexcept;
    void Leave() noexcept;

    // Monitor thread: true with the turn when no host holds it or waits for it. Never blocks.
    bool TryTake() noexcept;
    void Give() noexcept;
    // Manual-reset: set while a host wants the turn (null when it could not be made: rounds
    // are then not cut, a host's open waits for the round under way).
    HANDLE Wanted() const noexcept { return WantedEvent.get(); }

    // The host's side of the turn for one scope.
    class CHeld {
    public:
        explicit CHeld(COpenTurn& turn) noexcept : Turn(turn) { Turn.Enter(); }
        ~CHeld() { Turn.Leave(); }
        CHeld(const CHeld&) = delete;
        CHeld& operator=(const CHeld&) = delete;

    private:
        COpenTurn& Turn;
    };

private:
    CRITICAL_SECTION Lock;  // OpenLock
    UniqueHandle WantedEvent;
    std::atomic<int> HostsWaiting{0};
};
