#include "devices/OpenTurn.h"

COpenTurn::COpenTurn() noexcept : WantedEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
    InitializeCriticalSection(&Lock);
}

COpenTurn::~COpenTurn() { DeleteCriticalSection(&Lock); }

void COpenTurn::Enter() noexcept {
    HostsWaiting.fetch_add(1);
    if (WantedEvent) SetEvent(WantedEvent.get());
    EnterCriticalSection(&Lock);
    HostsWaiting.fetch_sub(1);
}

void COpenTurn::Leave() noexcept { LeaveCriticalSection(&Lock); }

bool COpenTurn::TryTake() noexcept {
    // A host that set the event before this reset counts as waiting below; one that comes
    // after sets it again, and the round under the turn sees it.
    if (WantedEvent) ResetEvent(WantedEvent.get());
    if (!TryEnterCriticalSection(&Lock)) return false;
    if (HostsWaiting.load() > 0) {
        LeaveCriticalSection(&Lock);
        return false;
    }
    return true;
}

void COpenTurn::Give() noexcept { LeaveCriticalSection(&Lock); }
