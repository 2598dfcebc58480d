#include "streams/NotificationGate.h"

#include "module/AutoLock.h"
#include "module/Failure.h"

CNotificationGate::CNotificationGate(LossCall deliverLoss) noexcept : DeliverLoss(deliverLoss) {
    InitializeCriticalSection(&Lock);
    Wake.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
}

CNotificationGate::~CNotificationGate() {
    if (Callback != nullptr) Callback->Release();
    if (ReleaseOnLeave != nullptr) ReleaseOnLeave->Release();
    DeleteCriticalSection(&Lock);
}

bool CNotificationGate::Reserve() noexcept {
    CAutoLock lock(&Lock);
    if (Callback != nullptr || Reserved) return false;
    Reserved = true;
    return true;
}

void CNotificationGate::Attach(IUnknown* callback) noexcept {
    CAutoLock lock(&Lock);
    Reserved = false;
    Callback = callback;
    Closed = callback == nullptr;
}

bool CNotificationGate::Attached() const noexcept {
    CAutoLock lock(&Lock);
    return Callback != nullptr;
}

CNotificationGate::Generation CNotificationGate::BeginOpen() noexcept {
    CAutoLock lock(&Lock);
    if (++Open == 0) ++Open;
    LossClaimed = false;
    LossOwed = false;
    return Open;
}

CNotificationGate::Generation CNotificationGate::Current() const noexcept {
    CAutoLock lock(&Lock);
    return Open;
}

bool CNotificationGate::InsideElsewhere(DWORD self) const noexcept {
    return Depth > 0 && InsideThread != self;
}

bool CNotificationGate::MayPass(Call call, Generation generation) const noexcept {
    if (generation == 0 || generation != Open) return false;
    if (call == Call::HandOver) return !LossClaimed;
    return !Closed && Callback != nullptr && !LossClaimed;
}

template <class Done>
bool CNotificationGate::WaitUnderLock(Done&& done, CWaitBudget& budget) {
    while (!done()) {
        if (!Wake || budget.Remaining() == 0) return false;
        ++Waiters;
        LeaveCriticalSection(&Lock);
        const bool woken = budget.Wait(Wake.get());
        EnterCriticalSection(&Lock);
        if (--Waiters == 0) ResetEvent(Wake.get());
        if (!woken) return done();
    }
    return true;
}

CNotificationGate::CPass CNotificationGate::Enter(Call call, Generation generation,
                                                  CWaitBudget& budget) {
    const DWORD self = GetCurrentThreadId();
    CAutoLock lock(&Lock);
    if (!MayPass(call, generation)) return {};
    // The loss is claimed as it is asked for: no frame starts from now on, and no second
    // reporter of this open waits here.
    if (call == Call::Loss) LossClaimed = true;
    const bool free = WaitUnderLock(
        [&] {
            // A frame waits for nothing once the loss began; a loss only for the call inside.
            const bool stillWanted = call == Call::Loss ? generation == Open && !Closed
                                                        : MayPass(call, generation);
            return !stillWanted || !InsideElsewhere(self);
        },
        budget);
    const bool stillWanted = call == Call::Loss
                                 ? generation == Open && !Closed && Callback != nullptr
                                 : MayPass(call, generation);
    if (!free && stillWanted && call == Call::Loss) {
        // The call inside waits for this very thread: it takes the loss along when it leaves.
        LossOwed = true;
        return {};
    }
    if (!free || !stillWanted) return {};
    InsideThread = self;
    ++Depth;
    return CPass(this, call == Call::HandOver ? nullptr : Callback);
}

void CNotificationGate::Leave() noexcept {
    IUnknown* release = nullptr;
    for (;;) {
        IUnknown* owed = nullptr;
        {
            CAutoLock lock(&Lock);
            if (Depth == 1 && LossOwed) {
                LossOwed = false;
                if (!Closed) owed = Callback;
            }
            if (owed == nullptr) {
                if (--Depth == 0) {
                    InsideThread = 0;
                    release = std::exchange(ReleaseOnLeave, nullptr);
                    if (Waiters > 0) SetEvent(Wake.get());
                }
                break;
            }
        }
        // Still inside, so the callback stays and nothing overlaps the loss.
        DeliverLoss(owed);
    }
    if (release != nullptr) release->Release();
}

void CNotificationGate::Shut() noexcept {
    CAutoLock lock(&Lock);
    Closed = true;
    if (Waiters > 0) SetEvent(Wake.get());
}

unsigned CNotificationGate::Waiting() const noexcept {
    CAutoLock lock(&Lock);
    return Waiters;
}

bool CNotificationGate::Close(CWaitBudget& budget) {
    const DWORD self = GetCurrentThreadId();
    IUnknown* release = nullptr;
    bool idle;
    {
        CAutoLock lock(&Lock);
        Closed = true;
        release = std::exchange(Callback, nullptr);
        if (Waiters > 0) SetEvent(Wake.get());
        idle = WaitUnderLock([&] { return !InsideElsewhere(self); }, budget);
        // A call still inside (this thread's own, or another's that outlived the wait) uses
        // the callback it took; the last one out lets it go. A callback attached and closed
        // again meanwhile was never taken by that call and goes now.
        if (Depth > 0 && ReleaseOnLeave == nullptr) {
            ReleaseOnLeave = std::exchange(release, nullptr);
        }
    }
    if (!idle) LogFormat("%s", CloseOutwaitedText);
    if (release != nullptr) release->Release();
    return idle;
}
