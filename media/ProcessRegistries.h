// The three process-wide registries through which media objects and connections find each
// other. Each is a set of pointers ordered by address with its own critical section, built
// when the module is loaded and emptied when it is unloaded.
//
// Lock order of the module. A thread that holds a lock of the list may take only those
// below it, and no lock marked (leaf) is held while the module calls the host, waits for a
// thread or waits for a request:
//   OpenLock (media; OpenStream, held while the stream opens and its threads start)
//   ServerLock (media; server objects, held only to take entries out or put them in) (leaf)
//   ListLock (device list; re-entrant; notifications go out after it is let go) (leaf)
//   WriteLock (connection; one write at a time, held while that write waits) (leaf but for
//     the write's own wait, which the stream's close ends)
//   StateLock (connection; open state, re-entrant) (leaf)
//   EventsLock (stream; the host's callback and the calls in flight) (leaf but for the
//     AddRef that holds the callback for a call)
//   EventsLock (server object; the host's sink) (leaf but for the AddRef that holds the sink
//     for the hand-over)
//   the registries' Lock: StateListenerRegistry, ConnectionRegistry, DescriptionRegistry,
//     each taken alone, never two at once (leaf)
//   ActiveMediaLock (notification window) and the support library's log lock (leaf)
// A walk over a registry or over ServerObjects takes its entries with a hold each under the
// lock, lets the lock go, and only then calls into them.
#pragma once

#include <set>
#include <vector>

#include "module/AutoLock.h"
#include "module/Failure.h"
#include "platform/win32.h"

class CStateListener;
class CMediaListener;
struct DEVICE_DESCRIPTION;

template <class T>
class CProcessRegistry {
public:
    CProcessRegistry() { InitializeCriticalSection(&Lock); }
    ~CProcessRegistry() {
        Entries.clear();
        DeleteCriticalSection(&Lock);
    }
    CProcessRegistry(const CProcessRegistry&) = delete;
    CProcessRegistry& operator=(const CProcessRegistry&) = delete;

    // False for a pointer that fails the guard; adding a present entry changes nothing.
    // Any thread; takes Lock.
    bool Add(T* entry) {
        if (!PassesPointerGuard(entry)) return false;
        CAutoLock lock(&Lock);
        Entries.insert(entry);
        return true;
    }
    bool Remove(T* entry) {
        if (!PassesPointerGuard(entry)) return false;
        CAutoLock lock(&Lock);
        Entries.erase(entry);
        return true;
    }
    bool Contains(T* entry) {
        CAutoLock lock(&Lock);
        return Entries.count(entry) != 0;
    }

    // Calls visit(entry) for every entry without holding Lock: the entries are taken with a
    // hold each (TryHold) under Lock, which is then let go, so an entry may call back into
    // the module, wait for another thread or leave the registry from inside visit. An entry
    // whose life has ended refuses the hold and is passed over; one that left the registry
    // before its turn is not called, only its hold let go. Entries that fail the guard are
    // erased. What visit throws is dropped and the walk goes on.
    template <class Visit>
    void Walk(Visit&& visit) {
        std::vector<T*> held;
        {
            CAutoLock lock(&Lock);
            for (auto it = Entries.begin(); it != Entries.end();) {
                T* entry = *it;
                if (!PassesPointerGuard(entry)) {
                    it = Entries.erase(it);
                    continue;
                }
                if (entry->TryHold()) held.push_back(entry);
                ++it;
            }
        }
        for (T* entry : held) {
            if (Contains(entry)) SwallowingBoundary([&] { visit(entry); });
            entry->LeaveHold();  // may free the entry
        }
    }

private:
    CRITICAL_SECTION Lock;
    std::set<T*> Entries;
};

extern CProcessRegistry<CStateListener> StateListenerRegistry;
extern CProcessRegistry<CMediaListener> ConnectionRegistry;
extern CProcessRegistry<DEVICE_DESCRIPTION> DescriptionRegistry;

// Tells every connection of the process that its media stopped. Returning boundary.
HRESULT CloseAllConnections();
// Passes the description of a connection that lost its device to every state listener.
HRESULT BroadcastConnectionLost(DEVICE_DESCRIPTION* description);
