// The three process-wide registries through which media objects and connections find each
// other. Each is a set of pointers ordered by address with its own critical section, built
// when the module is loaded and emptied when it is unloaded.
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

    // Calls visit(entry) for every entry, holding Lock for the whole walk. Entries that fail
    // the guard are erased. The walk follows a snapshot, so an entry may remove itself (or
    // others) from inside visit on the same thread; entries removed before their turn are
    // skipped. What visit throws is dropped and the walk goes on.
    template <class Visit>
    void Walk(Visit&& visit) {
        CAutoLock lock(&Lock);
        const std::vector<T*> snapshot(Entries.begin(), Entries.end());
        for (T* entry : snapshot) {
            if (Entries.count(entry) == 0) continue;
            if (!PassesPointerGuard(entry)) {
                Entries.erase(entry);
                continue;
            }
            SwallowingBoundary([&] { visit(entry); });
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
