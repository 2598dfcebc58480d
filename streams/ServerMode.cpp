/*
 * Keeps the list of listening objects consistent while starts, stops and a close overlap on
 * several threads. StartServer registers its thread, then for each phone decides under ServerLock,
 * creates without it, and decides again before the object joins the list. StopServer and Close
 * take objects out under the lock and release them after it. Generation and StopCount are how a
 * running StartServer notices what changed since it entered.
 */
#include "streams/ServerMode.h"

#include <algorithm>

#include "module/AutoLock.h"
#include "module/Failure.h"
#include "streams/ServerObject.h"

CServerMode::CServerMode() {
    InitializeCriticalSection(&ServerLock);
    // If the event can't be created the handle stays empty: LeaveStart then skips the signal and
    // WaitForStarts returns without waiting.
    StartEnded.reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
}

CServerMode::~CServerMode() {
    // Runs before the critical section is deleted, because a host called during the release may
    // enter server mode again.
    SwallowingBoundary([this] { ReleaseServerObjects(Objects); });
    DeleteCriticalSection(&ServerLock);
}

void CServerMode::Open() {
    CAutoLock lock(&ServerLock);
    Running = true;
}

void CServerMode::Close() {
    {
        CAutoLock lock(&ServerLock);
        Running = false;
        // Running alone would not do: a call that entered at generation 4 and resumes after a
        // close and a new Open sees Running true, but finds 5 and knows it has ended.
        ++Generation;
    }
    WaitForStarts();
    std::vector<CServerObject*> leaving;
    {
        CAutoLock lock(&ServerLock);
        leaving.swap(Objects);
    }
    ReleaseServerObjects(leaving);
}

bool CServerMode::EnterStart(CEntry& entry) {
    CAutoLock lock(&ServerLock);
    if (!Running) return false;
    entry.Generation = Generation;
    entry.Stops = StopCount;
    Starting.push_back(GetCurrentThreadId());
    return true;
}

// Example: a call enters with StopCount 2, then stop number 3 lists only phone 7. For phone 9 on
// that service this is true, for phone 7 false; stops numbered 2 or lower are ignored.
bool CServerMode::LeftSince(const CEntry& entry, WORD deviceId, DWORD service) const {
    return std::any_of(Stops.begin(), Stops.end(), [&](const CStopRecord& stop) {
        return stop.Number > entry.Stops && stop.Service == service &&
               std::find(stop.Listed.begin(), stop.Listed.end(), deviceId) == stop.Listed.end();
    });
}

void CServerMode::LeaveStart() {
    CAutoLock lock(&ServerLock);
    // A StartServer nested inside another on the same thread has its id in the list twice. Erasing
    // a single entry keeps the outer call registered.
    const auto self = std::find(Starting.begin(), Starting.end(), GetCurrentThreadId());
    if (self != Starting.end()) Starting.erase(self);
    if (Starting.empty()) Stops.clear();
    if (StartEnded) SetEvent(StartEnded.get());
}

void CServerMode::WaitForStarts() {
    const DWORD self = GetCurrentThreadId();
    for (;;) {
        {
            CAutoLock lock(&ServerLock);
            const bool elsewhere = std::any_of(Starting.begin(), Starting.end(),
                                               [self](DWORD thread) { return thread != self; });
            if (!elsewhere || !StartEnded) return;
        }
        // Waits with the lock let go, since LeaveStart needs it. A signal only says that some call
        // ended, so the list is checked again, and each signal starts a fresh timeout: calls
        // ending after 8, 16 and 24 seconds are all waited for.
        if (WaitForSingleObject(StartEnded.get(), StartWaitMs) != WAIT_OBJECT_0) return;
    }
}

bool CServerMode::HasObject(WORD deviceId, DWORD service) const {
    return std::any_of(Objects.begin(), Objects.end(), [&](const CServerObject* object) {
        return PassesPointerGuard(object) && object->GetDeviceId() == deviceId &&
               object->GetService() == service;
    });
}

HRESULT CServerMode::StartServer(DWORD service, IUnknown* sink,
                                 const std::vector<std::unique_ptr<CDevice>>& phones) {
    CEntry entry;
    if (!EnterStart(entry)) return MM_E_NOT_INITIALIZED;
    struct CLeave {
        CServerMode& Mode;
        ~CLeave() { Mode.LeaveStart(); }
    } leave{*this};
    // The result is that of the last creation tried.
    HRESULT result = S_OK;
    bool ended = false;
    std::vector<CServerObject*> surplus;
    for (const std::unique_ptr<CDevice>& phone : phones) {
        {
            // A host calling back from inside the sink's QueryInterface, or another
            // thread, may have made it meanwhile, stopped the media, or found the phone gone.
            CAutoLock lock(&ServerLock);
            ended = entry.Generation != Generation;
            if (ended) break;
            if (HasObject(phone->GetDeviceId(), service) ||
                LeftSince(entry, phone->GetDeviceId(), service)) {
                continue;
            }
        }
        std::unique_ptr<CServerObject> created;
        result = CServerObject::CreateServerObject(service, sink, phone.get(), created);
        // A failure does not stop the loop; if the next phone succeeds, its S_OK replaces the
        // failure in the result.
        if (!created) continue;
        CAutoLock lock(&ServerLock);
        ended = entry.Generation != Generation;
        // The checks are repeated because the creation ran unlocked. An object that came too late
        // goes to the surplus, as releasing it here would call the host under ServerLock.
        if (ended || HasObject(phone->GetDeviceId(), service) ||
            LeftSince(entry, phone->GetDeviceId(), service)) {
            surplus.push_back(created.release());
        } else {
            Objects.push_back(created.release());
        }
        if (ended) break;
    }
    // Done before the leave guard reports the end of this call, so a Close woken by it finds these
    // objects already gone.
    ReleaseServerObjects(surplus);
    return ended ? MM_E_NOT_INITIALIZED : result;
}

HRESULT CServerMode::StopServer(DWORD service, const std::vector<WORD>& listed) {
    std::vector<CServerObject*> leaving;
    {
        CAutoLock lock(&ServerLock);
        ++StopCount;
        if (!Starting.empty()) Stops.push_back({StopCount, service, listed});
        auto stays = [&](const CServerObject* object) {
            return PassesPointerGuard(object) &&
                   (object->GetService() != service ||
                    std::find(listed.begin(), listed.end(), object->GetDeviceId()) != listed.end());
        };
        // A partition keeps every pointer, where a remove would leave the tail unspecified and
        // lose the objects to release. With phone 7 listed, objects for 7 and 9 on this service
        // split into 7 kept and 9 leaving.
        const auto kept = std::stable_partition(Objects.begin(), Objects.end(), stays);
        leaving.assign(kept, Objects.end());
        Objects.erase(kept, Objects.end());
    }
    ReleaseServerObjects(leaving);
    return S_OK;
}
