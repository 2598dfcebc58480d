#include "streams/NotificationGate.h"

#include "module/AutoLock.h"
#include "module/Failure.h"

CNotificationGate::CNotificationGate(LossCall deliverLoss) noexcept : DeliverLoss(deliverLoss) {
    InitializeCriticalSection(&Lock);
    Wake.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
}

CNotificationGate::~CNotificationGate() {
    if (IUnknown* callback = Callback.load()) callback->Release();
    if (ReleaseOnLeave != nullptr) ReleaseOnLeave->Release();
    DeleteCriticalSection(&Lock);
}

void CNotificationGate::Publish() noexcept {
    const bool frames = !Closed && Callback.load() != nullptr && !LossClaimed;
    FramesFor.store(frames ? Open.load() : 0);
    LeaveOwes.store(Waiters > 0 || LossOwed || ReleaseOnLeave != nullptr);
}

bool CNotificationGate::Reserve() noexcept {
    CAutoLock lock(&Lock);
    if (Callback.load() != nullptr || Reserved) return false;
    Reserved = true;
    return true;
}

void CNotificationGate::Attach(IUnknown* callback) noexcept {
    CAutoLock lock(&Lock);
    Reserved = false;
    Callback.store(callback);
    Closed = callback == nullptr;
    Publish();
}

bool CNotificationGate::Attached() const noexcept {
    return Callback.load() != nullptr;
}

CNotificationGate::Generation CNotificationGate::BeginOpen() noexcept {
    CAutoLock lock(&Lock);
    Generation next = Open.load() + 1;
    if (next == 0) ++next;
    Open.store(next);
    LossClaimed = false;
    LossOwed = false;
    Publish();
    return next;
}

CNotificationGate::Generation CNotificationGate::Current() const noexcept {
    return Open.load(std::memory_order_acquire);
}

bool CNotificationGate::InsideElsewhere(DWORD self) const noexcept {
    const DWORD inside = InsideThread.load();
    return inside != 0 && inside != self;
}

bool CNotificationGate::MayPass(Call call, Generation generation) const noexcept {
    if (generation == 0 || generation != Open.load()) return false;
    if (call == Call::HandOver) return !LossClaimed;
    return !Closed && Callback.load() != nullptr && !LossClaimed;
}

bool CNotificationGate::TakeInside(DWORD self) noexcept {
    DWORD inside = 0;
    if (InsideThread.compare_exchange_strong(inside, self)) {
        Depth = 1;
        return true;
    }
    if (inside != self) return false;
    ++Depth;
    return true;
}

template <class Done>
bool CNotificationGate::WaitUnderLock(Done&& done, CWaitBudget& budget) {
    while (!done()) {
        if (!Wake || budget.Remaining() == 0) return false;
        ++Waiters;
        Publish();
        // Counted before the second look: a quick leave after it sees the waiter.
        bool woken = true;
        if (!done()) {
            LeaveCriticalSection(&Lock);
            woken = budget.Wait(Wake.get());
            EnterCriticalSection(&Lock);
        }
        if (--Waiters == 0) ResetEvent(Wake.get());
        Publish();
        if (!woken) return done();
    }
    return true;
}

CNotificationGate::CPass CNotificationGate::EnterQuickly(Generation generation,
                                                         DWORD self) noexcept {
    if (generation == 0 || FramesFor.load() != generation) return {};
    DWORD nobody = 0;
    if (!InsideThread.compare_exchange_strong(nobody, self)) return {};
    Depth = 1;
    // Looked at again once inside: a close or a loss that began meanwhile either sees this
    // thread inside and waits for it, or is seen here.
    if (FramesFor.load() != generation) {
        Leave();
        return {};
    }
    return CPass(this, Callback.load());
}

CNotificationGate::CPass CNotificationGate::Enter(Call call, Generation generation,
                                                  CWaitBudget& budget) {
    const DWORD self = GetCurrentThreadId();
    if (call == Call::Frame) {
        CPass quick = EnterQuickly(generation, self);
        if (quick) return quick;
    }
    CAutoLock lock(&Lock);
    if (!MayPass(call, generation)) return {};
    // The loss is claimed as it is asked for: no frame starts from now on, and no second
    // reporter of this open waits here.
    if (call == Call::Loss) {
        LossClaimed = true;
        Publish();
    }
    const auto stillWanted = [&] {
        return call == Call::Loss ? generation == Open.load() && !Closed
                                  : MayPass(call, generation);
    };
    for (;;) {
        // A frame waits for nothing once the loss began; a loss only for the call inside.
        bool free = WaitUnderLock([&] { return !stillWanted() || !InsideElsewhere(self); },
                                  budget);
        const bool wanted = call == Call::Loss ? stillWanted() && Callback.load() != nullptr
                                               : stillWanted();
        if (!wanted) return {};
        if (!free && call == Call::Loss) {
            // The call inside waits for this very thread: it takes the loss along when it
            // leaves. Owed before the last look, so that a leave now either sees it or has
            // happened.
            LossOwed = true;
            Publish();
            if (InsideElsewhere(self)) return {};
            LossOwed = false;
            Publish();
            free = true;
        }
        if (!free) return {};
        if (TakeInside(self)) break;
        // A frame took the gate without the lock meanwhile: it leaves at once, since the
        // state it saw changed or it is let through ahead; look again.
    }
    return CPass(this, call == Call::HandOver ? nullptr : Callback.load());
}

void CNotificationGate::Leave() noexcept {
    if (Depth == 1 && !LeaveOwes.load()) {
        Depth = 0;
        InsideThread.store(0);
        if (LeaveOwes.load()) SettleAfterLeave();
        return;
    }
    LeaveLocked();
}

void CNotificationGate::LeaveLocked() noexcept {
    IUnknown* release = nullptr;
    for (;;) {
        IUnknown* owed = nullptr;
        {
            CAutoLock lock(&Lock);
            if (Depth == 1 && LossOwed) {
                LossOwed = false;
                if (!Closed) owed = Callback.load();
                Publish();
            }
            if (owed == nullptr) {
                if (--Depth == 0) {
                    InsideThread.store(0);
                    release = std::exchange(ReleaseOnLeave, nullptr);
                    if (Waiters > 0) SetEvent(Wake.get());
                    Publish();
                }
                break;
            }
        }
        // Still inside, so the callback stays and nothing overlaps the loss.
        DeliverLoss(owed);
    }
    if (release != nullptr) release->Release();
}

void CNotificationGate::SettleAfterLeave() noexcept {
    IUnknown* release = nullptr;
    IUnknown* owed = nullptr;
    bool inside = false;
    {
        CAutoLock lock(&Lock);
        // A call inside again does the work as it leaves.
        if (InsideThread.load() != 0) return;
        if (Waiters > 0) SetEvent(Wake.get());
        release = std::exchange(ReleaseOnLeave, nullptr);
        if (LossOwed && TakeInside(GetCurrentThreadId())) {
            inside = true;
            LossOwed = false;
            if (!Closed) owed = Callback.load();
        }
        Publish();
    }
    if (release != nullptr) release->Release();
    if (!inside) return;
    // Back inside for the owed loss: nothing else passes while it is delivered.
    if (owed != nullptr) DeliverLoss(owed);
    Leave();
}

void CNotificationGate::Shut() noexcept {
    CAutoLock lock(&Lock);
    Closed = true;
    Publish();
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
        release = Callback.exchange(nullptr);
        Publish();
        if (Waiters > 0) SetEvent(Wake.get());
        idle = WaitUnderLock([&] { return !InsideElsewhere(self); }, budget);
        // A call still inside (this thread's own, or another's that outlived the wait) uses
        // the callback it took; the last one out lets it go. A callback attached and closed
        // again meanwhile was never taken by that call and goes now.
        if (InsideThread.load() != 0 && ReleaseOnLeave == nullptr) {
            ReleaseOnLeave = std::exchange(release, nullptr);
            Publish();
            // Left meanwhile without seeing it owed: the callback goes here after all.
            if (InsideThread.load() == 0) {
                release = std::exchange(ReleaseOnLeave, nullptr);
                Publish();
            }
        }
    }
    if (!idle) LogFormat("%s", CloseOutwaitedText);
    if (release != nullptr) release->Release();
    return idle;
}
