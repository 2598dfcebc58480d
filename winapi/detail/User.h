// Inside the Win32 layer: windows, per-thread message queues and device-notification
// registrations, as the messaging calls share them (the machine's device broadcasts reach
// them through seam/Layer.h).
//
// Locks: the window table has its own lock (never held while a window procedure runs);
// queues are guarded by WaitMutex(), so that MsgWaitForMultipleObjects can look at them in
// its wait predicate. Order: window lock, then WaitMutex().
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "seam/Layer.h"
#include "winapi/detail/KernelObject.h"
#include "winapi/types.h"
#include "winapi/user.h"

namespace winapi::detail {

// A message sent to a window of another thread, waiting for that thread to take it.
struct SentMessage {
    HWND Window;
    UINT Message;
    WPARAM WParam;
    LPARAM LParam;
    // Guarded by WaitMutex().
    bool Taken = false;
    bool Done = false;
    LRESULT Result = 0;
    WaitList Waiters;  // the sender, woken when it is done
};

// One thread's input. Every field is guarded by WaitMutex().
struct ThreadQueue {
    DWORD Thread = 0;
    bool Alive = true;
    std::deque<MSG> Posted;
    std::deque<std::shared_ptr<SentMessage>> Sent;
    bool NewPosted = false;     // QS_POSTMESSAGE: cleared by every look at the queue
    bool NewPostedAll = false;  // QS_ALLPOSTMESSAGE: cleared by an unfiltered look
    WaitList Waiters;           // the owning thread, woken by what is posted or sent to it
};

// The calling thread's queue, made on first use; it dies with the thread, and then the
// thread's windows go and the messages sent to it are answered with 0.
std::shared_ptr<ThreadQueue> CurrentQueue();

struct WindowTarget {
    WNDPROC Procedure;
    DWORD Owner;
};
// The procedure and owning thread of a live window. Takes the window lock.
std::optional<WindowTarget> FindWindowTarget(HWND window);

// Runs every message sent to the calling thread that is waiting (PeekMessageA and waiting
// senders do this).
void DeliverSentMessages();

// Removes the thread's windows without calling their procedures (the thread has ended).
void DropThreadWindows(DWORD thread);

}  // namespace winapi::detail
