// The seam, from the machine's side: what the simulated machine uses of the Win32 layer to
// deliver its device broadcasts, to reset the layer's stores and to answer its inspection
// calls. Implemented by winapi/.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "winapi/types.h"

namespace winapi::detail {

// ---- windows and device broadcasts ----
// Live windows without a parent, newest first. Takes the window lock.
std::vector<HWND> TopLevelWindows();
// Windows registered for device-interface notifications of the class, one entry per
// registration. Takes the window lock.
std::vector<HWND> InterfaceNotificationTargets(const GUID& interfaceClass);

// Calls the window's procedure on its owning thread and returns its result: directly on
// that thread, otherwise through the owner's queue while this thread goes on handling
// messages sent to it. `timeoutMs` (real time, INFINITE for none) bounds the wait for the
// owner to take the message; once taken, the call waits for the result. `delivered` is
// false when the window is gone, its thread ended, or the time ran out. Holds no lock
// while a procedure runs.
LRESULT SendToWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam, DWORD timeoutMs,
                     bool* delivered);

// ---- resets ----
// Wipes every key and value under every root. Keys still open stay valid handles, but their
// key counts as deleted (ERROR_KEY_DELETED). Takes the registry lock; may be called from any
// thread.
void ResetRegistry();
// With reuse on, the value closed last is the next handle handed out; off, values come back
// only when the counter wraps.
void SetHandleReuse(bool reuse);

// ---- inspection (for tests that check nothing is left open) ----
struct WindowRecord {
    HWND Window;
    std::string ClassName;
    std::string Title;
    DWORD Owner;
    bool Visible;
};
std::vector<WindowRecord> WindowRecords();
std::size_t WindowClassCount();
std::size_t DeviceNotificationCount();
// Live SetupAPI device-info sets.
std::size_t DeviceInfoSetCount();
// Live kernel handles.
std::size_t HandleCount();
// Threads made by CreateThread whose routine has not yet returned and whose rundown has not
// finished; any thread may ask.
std::size_t RunningThreadCount();

}  // namespace winapi::detail
