// The one line of calls a stream makes into its host. Every IStreamEventsMM call (frames,
// the loss) and the hand-over of a phone-started stream to IServerEventsMM::IncomingConnection
// passes this gate, so a stream's notifications never overlap (a host needs no lock of its
// own to keep them apart) and none starts once the gate is closed.
//
// Who passes it (Enter):
// - the reader thread, for each frame (Call::Frame) and for the hand-over (Call::HandOver);
// - whichever thread reports an open's loss (Call::Loss): the reader, or the thread of a media
//   stop or of StopServer.
// A thread already inside passes again at once (a notification may call back into the
// module, which may report the loss on that same thread). A caller waits while another
// thread's call is inside, and gives up instead of entering the host when the gate closes,
// when its open is no longer the current one, or, for a frame or the hand-over, when the
// open's loss began. The loss passes at most once per open (an open's generation, from
// BeginOpen), whoever reports it; no frame passes once it began. A loss that cannot wait
// any longer for the call inside (a host that waits, inside a notification, for the thread
// that reports the loss: StopServer or Uninitialize from inside IncomingConnection) is left
// to that call: the gate delivers it on that thread as the call leaves, still in line.
//
// Who closes it (Shut, then Close): the host's Close and the stream's last release. Close takes the host's callback out (no call
// starts on it from now on) and waits for a call that another thread has inside, within the
// closing thread's one bounded wait (streams/WaitBudget.h: 5000 ms for the whole close,
// shared with the threads' stop and the file's close). A call on the closing thread itself
// (Close from inside a notification) is not waited for. If the host's notification waits for
// the very thread that calls Close, the budget runs out: Close logs it and returns while the
// call is still inside; the module's reference on the callback then goes when that call
// leaves, so the host's object is never released while the module may still call it.
//
// Threads: any. The gate never calls the host and holds its lock only to decide; a pass and
// a leave make no kernel call unless a thread waits at the gate. A frame that finds the gate
// free passes and leaves on atomics alone, without the lock; any other call, and a frame that
// meets another thread's call, decides under the lock. The reader may keep one frame's pass
// for the next frames of the same read (FramesMayFollow before each): a close or a loss that
// comes meanwhile is seen before the next frame, which then leaves for it.
#pragma once

#include <atomic>
#include <utility>

#include "module/Owners.h"
#include "platform/win32.h"
#include "streams/WaitBudget.h"

class CNotificationGate {
public:
    enum class Call { Frame, HandOver, Loss };
    // An open's generation; 0 is no open.
    using Generation = unsigned;

    // A call inside the gate; leaves it when destroyed. Target() is the host's callback
    // (as the IUnknown of the interface Attach was given), valid until the pass ends; the
    // module keeps its reference on it for that long, so the caller takes none.
    class CPass {
    public:
        CPass() noexcept = default;
        CPass(CPass&& other) noexcept
            : Gate(std::exchange(other.Gate, nullptr)), Callback(other.Callback) {}
        CPass& operator=(CPass&&) = delete;
        ~CPass() {
            if (Gate != nullptr) Gate->Leave();
        }
        explicit operator bool() const noexcept { return Gate != nullptr; }
        IUnknown* Target() const noexcept { return Callback; }

    private:
        friend class CNotificationGate;
        CPass(CNotificationGate* gate, IUnknown* callback) noexcept
            : Gate(gate), Callback(callback) {}
        CNotificationGate* Gate = nullptr;
        IUnknown* Callback = nullptr;
    };

    // How the owner makes the loss call on its callback (it swallows what the host throws).
    using LossCall = void (*)(IUnknown* callback) noexcept;

    explicit CNotificationGate(LossCall deliverLoss) noexcept;
    // Releases a callback still held (the stream never closed): no call is inside by then.
    ~CNotificationGate();
    CNotificationGate(const CNotificationGate&) = delete;
    CNotificationGate& operator=(const CNotificationGate&) = delete;

    // Advise, in two steps around the host's QueryInterface (which runs with no lock held):
    // Reserve is false when a callback is set or another Advise holds the reservation;
    // Attach ends the reservation with the callback and the module's reference on it (null:
    // the query failed, nothing is set) and opens the gate to it.
    bool Reserve() noexcept;
    void Attach(IUnknown* callback) noexcept;
    // A callback is set (Send's test).
    bool Attached() const noexcept;

    // A new open of the stream (owner's thread, before its threads start): its frames may
    // pass, and its loss once. The open's generation.
    Generation BeginOpen() noexcept;
    Generation Current() const noexcept;

    // Passes the gate for `call` of open `generation`, waiting within `budget` (unlimited
    // for the stream's own threads) while another thread's call is inside. An empty pass
    // when the caller gives up (see above) or, for frames and losses, no callback is set.
    // A Loss claims the open's one loss report before it waits, even when it then gives up.
    CPass Enter(Call call, Generation generation, CWaitBudget& budget);
    // The reader, holding a frame's pass of open `generation` that gave it `target`: the
    // next frame may go on that pass (no close, loss or other open since). No lock, no fence.
    bool FramesMayFollow(Generation generation, const IUnknown* target) const noexcept {
        return FramesFor.load(std::memory_order_acquire) == generation &&
               Callback.load(std::memory_order_acquire) == target;
    }

    // The first step of the host's Close, without waiting: no call starts from now on (until
    // a new Attach: a phone-started stream stays open across the host's Close), and callers
    // waiting at the gate give up (so that the stream's threads can stop).
    void Shut() noexcept;
    // The host's Close (see above): Shut, then the wait and the callback's release. Waits within `budget` for a call of another thread; true when none is
    // inside any more. Releases the callback with no lock held (or leaves it to the call
    // still inside). May block.
    bool Close(CWaitBudget& budget);

    // Callers waiting at the gate now (diagnostics and tests).
    unsigned Waiting() const noexcept;

    // The log line of a Close whose wait ran out.
    static constexpr const char* CloseOutwaitedText =
        "Stream close: a notification still runs in the host after the wait";

private:
    void Leave() noexcept;
    // The leave of a pass that decides under the lock (nested passes, an owed loss).
    void LeaveLocked() noexcept;
    // After a quick leave that found work owed: under the lock, whoever is out last does it.
    void SettleAfterLeave() noexcept;
    // A frame's pass without the lock when the gate is free and frames of `generation` may
    // pass; an empty pass when the lock must decide.
    CPass EnterQuickly(Generation generation, DWORD self) noexcept;
    bool InsideElsewhere(DWORD self) const noexcept;
    bool MayPass(Call call, Generation generation) const noexcept;
    // Under Lock: takes the gate for `self` (free, or already its own); false when a frame
    // took it meanwhile without the lock.
    bool TakeInside(DWORD self) noexcept;
    // Under Lock, after each change: what frames and leavers read without the lock.
    void Publish() noexcept;
    // Under Lock: waits (the lock let go meanwhile) until `done` holds or the budget ran
    // out; false then.
    template <class Done>
    bool WaitUnderLock(Done&& done, CWaitBudget& budget);

    mutable CRITICAL_SECTION Lock;  // a leaf: no host call or other lock under it
    std::atomic<IUnknown*> Callback{nullptr};  // the module's reference; written under Lock
    bool Reserved = false;
    bool Closed = true;             // no callback yet, or the host closed
    std::atomic<Generation> Open{0};  // the current open; written under Lock
    bool LossClaimed = false;       // the current open's loss went (or is going) out
    bool LossOwed = false;          // left to the call inside, delivered as it leaves
    LossCall DeliverLoss;
    // The thread whose call is inside, if any: taken by a compare-exchange from 0 (a frame's
    // quick pass, or under Lock), given back by that thread.
    std::atomic<DWORD> InsideThread{0};
    unsigned Depth = 0;             // its nested passes: only the thread inside touches it
    // A callback whose release Close left to the call still inside.
    IUnknown* ReleaseOnLeave = nullptr;
    unsigned Waiters = 0;
    // Published under Lock for the passes that take no lock: the open whose frames may pass
    // (0: none may), and whether a leave owes work (a waiter to wake, a loss to deliver, a
    // callback to release). A writer of either looks at InsideThread after it, a quick
    // passer or leaver at them after its change of InsideThread, so one of the two always
    // sees the other.
    std::atomic<Generation> FramesFor{0};
    std::atomic<bool> LeaveOwes{false};
    // Manual-reset: set on a leave or a close while Waiters > 0, reset by the last waiter.
    UniqueHandle Wake;
};
