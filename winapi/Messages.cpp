// Per-thread message queues: posted messages, messages sent across threads, and the waits
// that wake on them. Sent messages run on the receiving window's own thread, only while it
// looks at its queue (PeekMessageA) or waits for a message it sent itself, as on Windows.
#include <chrono>
#include <map>

#include "winapi/detail/User.h"
#include "winapi/kernel.h"
#include "winapi/user.h"

namespace winapi::detail {
namespace {

// Never destroyed: threads end (and drop their queues) during process exit too.
std::map<DWORD, std::shared_ptr<ThreadQueue>>& Queues() {
    static auto* queues = new std::map<DWORD, std::shared_ptr<ThreadQueue>>;
    return *queues;
}

// Ends the thread's queue with the thread: what was sent to it is answered with 0.
struct QueueHolder {
    std::shared_ptr<ThreadQueue> Queue;
    ~QueueHolder() {
        if (!Queue) return;
        {
            SignalScope scope;
            Queue->Alive = false;
            for (auto& sent : Queue->Sent) {
                sent->Done = true;
                scope.Wake(sent->Waiters);
            }
            Queue->Sent.clear();
            Queue->Posted.clear();
            Queues().erase(Queue->Thread);
        }
        DropThreadWindows(Queue->Thread);
    }
};
thread_local QueueHolder Holder;

// Runs one sent message on this thread, then hands its result to the sender.
void Deliver(const std::shared_ptr<SentMessage>& sent) {
    LRESULT result = 0;
    struct Finish {
        const std::shared_ptr<SentMessage>& Sent;
        LRESULT& Result;
        ~Finish() {
            SignalScope scope;
            ReleaseTo(Sent.get());  // what the procedure did, to the sender
            Sent->Result = Result;
            Sent->Done = true;
            scope.Wake(Sent->Waiters);
        }
    } finish{sent, result};
    std::optional<WindowTarget> target = FindWindowTarget(sent->Window);
    if (target && target->Owner == GetCurrentThreadId()) {
        result = target->Procedure(sent->Window, sent->Message, sent->WParam, sent->LParam);
    }
}

// Takes the first message sent to `queue`, or null. WaitMutex() held.
std::shared_ptr<SentMessage> TakeSent(ThreadQueue& queue) {
    if (queue.Sent.empty()) return nullptr;
    std::shared_ptr<SentMessage> sent = queue.Sent.front();
    queue.Sent.pop_front();
    sent->Taken = true;
    AcquireFrom(sent.get());
    return sent;
}

bool MatchesFilter(const MSG& message, HWND window, UINT filterMin, UINT filterMax) {
    if (window == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1))) {
        if (message.hwnd) return false;
    } else if (window && message.hwnd != window) {
        return false;
    }
    if (filterMin == 0 && filterMax == 0) return true;
    return message.message >= filterMin && message.message <= filterMax;
}

}  // namespace

std::shared_ptr<ThreadQueue> CurrentQueue() {
    if (!Holder.Queue) {
        auto queue = std::make_shared<ThreadQueue>();
        queue->Thread = GetCurrentThreadId();
        std::lock_guard lock(WaitMutex());
        Queues()[queue->Thread] = queue;
        Holder.Queue = std::move(queue);
    }
    return Holder.Queue;
}

void DeliverSentMessages() {
    std::shared_ptr<ThreadQueue> queue = CurrentQueue();
    for (;;) {
        std::shared_ptr<SentMessage> sent;
        {
            std::lock_guard lock(WaitMutex());
            sent = TakeSent(*queue);
        }
        if (!sent) return;
        Deliver(sent);
    }
}

LRESULT SendToWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam, DWORD timeoutMs,
                     bool* delivered) {
    *delivered = false;
    std::optional<WindowTarget> target = FindWindowTarget(window);
    if (!target) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (target->Owner == GetCurrentThreadId()) {
        *delivered = true;
        return target->Procedure(window, message, wParam, lParam);
    }
    std::shared_ptr<ThreadQueue> self = CurrentQueue();
    auto sent = std::make_shared<SentMessage>(
        SentMessage{window, message, wParam, lParam, false, false, 0, {}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::shared_ptr<ThreadQueue> receiver;
    {
        SignalScope scope;
        auto owner = Queues().find(target->Owner);
        if (owner == Queues().end() || !owner->second->Alive) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        receiver = owner->second;
        ReleaseTo(sent.get());
        receiver->Sent.push_back(sent);
        scope.Wake(receiver->Waiters);
    }
    // Done, or a message sent to this thread meanwhile, wakes the wait.
    const std::vector<WaitList*> wakers{&sent->Waiters, &self->Waiters};
    std::unique_lock lock(WaitMutex());
    for (;;) {
        if (sent->Done) {
            AcquireFrom(sent.get());
            *delivered = sent->Taken;
            return sent->Result;
        }
        // While it waits, this thread answers what others send to it.
        if (std::shared_ptr<SentMessage> incoming = TakeSent(*self)) {
            lock.unlock();
            Deliver(incoming);
            lock.lock();
            continue;
        }
        if (timeoutMs == INFINITE || sent->Taken) {
            BlockOn(lock, wakers, std::nullopt);
        } else if (!BlockOn(lock, wakers, deadline) && !sent->Taken && !sent->Done) {
            // Not taken in time: withdrawn, so the caller may free what lParam points to.
            auto& pending = receiver->Sent;
            for (auto it = pending.begin(); it != pending.end(); ++it) {
                if (*it == sent) {
                    pending.erase(it);
                    break;
                }
            }
            SetLastError(ERROR_TIMEOUT);
            return 0;
        }
    }
}

}  // namespace winapi::detail

using namespace winapi::detail;

LRESULT WINAPI SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    bool delivered;
    return SendToWindow(window, message, wParam, lParam, INFINITE, &delivered);
}

BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    DWORD thread = GetCurrentThreadId();
    if (window) {
        std::optional<WindowTarget> target = FindWindowTarget(window);
        if (!target) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        thread = target->Owner;
    } else {
        CurrentQueue();
    }
    MSG posted{window, message, wParam, lParam, GetTickCount(), {0, 0}};
    SignalScope scope;
    auto queue = Queues().find(thread);
    if (queue == Queues().end() || !queue->second->Alive) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    ReleaseTo(queue->second.get());  // to the thread that takes the message
    queue->second->Posted.push_back(posted);
    queue->second->NewPosted = true;
    queue->second->NewPostedAll = true;
    scope.Wake(queue->second->Waiters);
    return TRUE;
}

BOOL WINAPI PeekMessageA(LPMSG message, HWND window, UINT filterMin, UINT filterMax, UINT remove) {
    DeliverSentMessages();
    std::shared_ptr<ThreadQueue> queue = CurrentQueue();
    std::lock_guard lock(WaitMutex());
    queue->NewPosted = false;
    if (!window && filterMin == 0 && filterMax == 0) queue->NewPostedAll = false;
    for (auto it = queue->Posted.begin(); it != queue->Posted.end(); ++it) {
        if (!MatchesFilter(*it, window, filterMin, filterMax)) continue;
        AcquireFrom(queue.get());
        *message = *it;
        if (remove & PM_REMOVE) queue->Posted.erase(it);
        return TRUE;
    }
    return FALSE;
}

LRESULT WINAPI DispatchMessageA(const MSG* message) {
    if (!message || !message->hwnd) return 0;
    std::optional<WindowTarget> target = FindWindowTarget(message->hwnd);
    if (!target || target->Owner != GetCurrentThreadId()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return target->Procedure(message->hwnd, message->message, message->wParam, message->lParam);
}

DWORD WINAPI MsgWaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll,
                                       DWORD milliseconds, DWORD wakeMask) {
    std::shared_ptr<ThreadQueue> queue = CurrentQueue();
    // Evaluated with WaitMutex() held, which guards the queue.
    auto inputReady = [queue, wakeMask] {
        return ((wakeMask & QS_SENDMESSAGE) && !queue->Sent.empty()) ||
               ((wakeMask & QS_POSTMESSAGE) && queue->NewPosted) ||
               ((wakeMask & QS_ALLPOSTMESSAGE) && queue->NewPostedAll);
    };
    return WaitCore(count, objects, waitAll != FALSE, milliseconds, inputReady, &queue->Waiters);
}
