// The device monitor: the hidden window that receives the system's device-change messages
// for the phone driver's three interface classes and turns them into the media's events, and the
// removal marks that let the enumeration pass tell a phone that stayed from one that left
// and came back. The window finds its monitor through its own user data, so each window
// serves exactly the monitor that made it.
//
// Threads: Open and Close on the window thread (the window and its registration belong to
// it); the window procedure runs there too. Enable, IsEnabled and Window on any thread.
#pragma once

#include <array>
#include <atomic>

#include "devices/ArrivalMarks.h"
#include "devices/RemovalMarks.h"
#include "module/Owners.h"
#include "platform/win32.h"

class CDeviceMonitor {
public:
    // `refresh` is set on every interface arrival and removal, `hardware` on every other
    // device change; both are the owner's and outlive the monitor. `removals` is marked with
    // the phone instance of every removed interface, `arrivals` with the path and class of
    // every arrived one (and a removed one's arrival is dropped there).
    CDeviceMonitor(HANDLE refresh, HANDLE hardware, CRemovalMarks& removals,
                   CArrivalMarks& arrivals) noexcept;
    CDeviceMonitor(const CDeviceMonitor&) = delete;
    CDeviceMonitor& operator=(const CDeviceMonitor&) = delete;

    // Window thread: closes a window it had, registers the class, creates the hidden window
    // and registers it for the notifications of each of the driver's interface classes. False when any step failed
    // (what was made is released again).
    bool Open();
    // Window thread: releases the registration and the window, unregisters the class.
    void Close();

    // Any thread: the window acts on device changes only while enabled.
    void Enable(bool enabled) noexcept { Enabled = enabled; }
    bool IsEnabled() const noexcept { return Enabled; }
    // Any thread: the current window; null while none is open.
    HWND Window() const noexcept { return WindowHandle; }

    // Window thread (the window procedure): sets the event a WM_DEVICECHANGE asks for and
    // marks the arrival or removal of an interface, reading a broadcast record only within
    // its size.
    void OnDeviceChange(WPARAM code, LPARAM record);

    // Registrations an open window holds: one per driver class.
    static constexpr std::size_t Registrations = 3;

    static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam);

private:
    bool CreateWindowAndClass();

    HANDLE RefreshEvent;
    HANDLE HardwareEvent;
    CRemovalMarks& Removals;
    CArrivalMarks& Arrivals;
    std::atomic<bool> Enabled{false};
    UniqueWindow OwnedWindow;        // window thread only
    std::array<UniqueDevNotify, Registrations> Notifications;  // window thread only
    std::atomic<HWND> WindowHandle{nullptr};  // mirrors OwnedWindow for other threads
};
