// A process-wide registry: a set of pointers ordered by address with its own critical
// section, through which objects of one kind are found from anywhere in the process. Each
// registry is defined by the folder that owns what it registers, built when the module is
// loaded and emptied when it is unloaded. Its Lock is a leaf of module/LockOrder.h.
#pragma once

#include <set>
#include <vector>

#include "module/AutoLock.h"
#include "module/Failure.h"
#include "platform/win32.h"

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
