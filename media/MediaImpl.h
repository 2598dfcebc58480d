// The USB media: the media base plus a support-library thread that owns the hidden
// device-notification window, and the phone configurations read from the registry.
#pragma once

#include <atomic>

#include "devices/DeviceList.h"
#include "media/MediaBase.h"
#include "media/UsbConfiguration.h"
#include "platform/TavTools.h"
#include "platform/win32.h"

class CMediaImpl : public CMediaBase, public CTavThread {
public:
    CMediaImpl();
    ~CMediaImpl() override;

    // Caller's thread, before the monitor exists: starts the window thread and waits at most
    // 15 000 ms for its window (MM_E_START_FAILED otherwise), then reads the configurations.
    HRESULT BeforeStart() override;
    HRESULT AfterStart() override;
    // Caller's thread: ends the window thread (waits at most 5000 ms).
    HRESULT BeforeStop() override;
    // Caller's thread, after the monitor has ended: drops the configurations.
    HRESULT AfterStop() override;
    HRESULT RequestRefresh() override;
    void EnumerateDevices() override;
    // Host's thread: server objects for the phones that offer `service`; none is found yet.
    HRESULT StartServer(DWORD service, IUnknown* sink) override;
    HRESULT StopServer(DWORD service) override;

    // Window thread (the support library's thread): the thread body, and the window
    // creation that ThreadSignalEvent asks for.
    HRESULT Run(DWORD argument) override;
    HRESULT OnSignal(DWORD argument) override;

    // Any thread: the window procedure acts on notifications only while this is true.
    bool IsNotifyEnabled() const { return NotifyEnabled; }
    HWND GetNotifyWindow() const { return NotifyWindow; }
    const ConfigurationList& GetConfigurations() const { return Configurations; }

    static LRESULT CALLBACK NotifyWndProc(HWND window, UINT message, WPARAM wParam,
                                          LPARAM lParam);

protected:
    // Window thread: registers the class and creates the window unless one exists.
    bool CreateNotifyWindow();
    // Window thread: releases the registration and the window, unregisters the class.
    void TeardownNotifyWindow();
    // Window thread: sets the event a WM_DEVICECHANGE asks for.
    void OnDeviceChangeMessage(WPARAM wParam, LPARAM lParam);

    // Written by the window thread, read by the starting thread after the hand-over event.
    std::atomic<HWND> NotifyWindow;
    HDEVNOTIFY NotifyHandle;  // window thread only
    std::atomic<bool> NotifyEnabled;
    CDeviceList StagingList;  // monitor thread only
    HANDLE WindowReadyEvent;
    HANDLE WindowFailedEvent;
    // Filled before the monitor starts and dropped after it ended; the monitor reads it
    // without a lock.
    ConfigurationList Configurations;
};

// The most recently constructed USB media; cleared when any media object is destroyed.
// Read only by the window procedure.
extern std::atomic<CMediaImpl*> ActiveMedia;
