// The USB media: the media base composed with its components (the device monitor and its
// window thread, phone discovery, the hardware-identifier scan) and the phone configurations
// read from the registry. The components report to the device list the media is; the media
// owns them and their threads.
#pragma once

#include <atomic>

#include "devices/ArrivalMarks.h"
#include "devices/DeviceMonitor.h"
#include "devices/HardwareScan.h"
#include "devices/PhoneDiscovery.h"
#include "devices/RemovalMarks.h"
#include "devices/UsbConfiguration.h"
#include "media/MediaBase.h"
#include "platform/TavTools.h"
#include "platform/win32.h"

class CMediaImpl : public CMediaBase, public CTavThread {
public:
    CMediaImpl();
    ~CMediaImpl() override;

    // Caller's thread, before the monitor exists: starts the window thread and waits at most
    // 15 000 ms for its window, then reads the configurations. Any failure to get the thread
    // and its window (one still running from an earlier start included) is MM_E_START_FAILED.
    HRESULT BeforeStart() override;
    HRESULT AfterStart() override;
    // Caller's thread: ends the window thread (waits at most 5000 ms).
    HRESULT BeforeStop() override;
    // Caller's thread, after the monitor has ended: drops the configurations.
    HRESULT AfterStop() override;
    HRESULT RequestRefresh() override;
    // Monitor thread, as it ends: discovery forgets what it followed (the list is emptied
    // with removal reports by the base).
    void OnMonitorExit() override;
    // Monitor thread: one pass of phone discovery (PhoneDiscovery.h).
    void EnumerateDevices() override;
    // Monitor thread: the settle delay after a device-node change (arms 5000 ms, restarted
    // by every monitor event but a retry), and its end: the hardware-identifier scan. A
    // retry that discovery asks for shortens the wait and brings a pass when it falls due.
    void OnHardwareChange() override;
    void OnWaitTimeout() override;
    // Host's thread: MM_E_DEVICE_NOT_FOUND for an unlisted device, MM_E_NO_SERVICE when the
    // device lacks the service's path, else S_OK. Takes ListLock while it copies.
    HRESULT CheckService(DWORD deviceId, DWORD service) override;
    // Host's thread (ServerMode.cpp): the listed phones are copied under ListLock, then
    // server mode (streams/ServerMode.h) decides under its own lock. StartServer: a
    // server object for every listed phone with a client-initiated interface that has none
    // for `service`; the result of the last creation tried, S_OK when none was needed.
    // StopServer: releases the objects for `service` whose phone has left the list; S_OK.
    // Both may block (stream threads, at most 5000 ms each) and call the host.
    HRESULT StartServer(DWORD service, IUnknown* sink) override;
    HRESULT StopServer(DWORD service) override;

    // Window thread (the support library's thread): the thread body, and the window
    // creation that ThreadSignalEvent asks for. Run holds the object's keep-alive, taken by
    // BeforeStart, and leaves it as its last step.
    HRESULT Run(DWORD argument) override;
    HRESULT OnSignal(DWORD argument) override;

    // Any thread: the window acts on notifications only while this is true.
    bool IsNotifyEnabled() const { return Monitor.IsEnabled(); }
    HWND GetNotifyWindow() const { return Monitor.Window(); }
    const ConfigurationList& GetConfigurations() const { return Configurations; }

protected:
    // Monitor thread: the wait limit that the settle delay and the next retry give.
    void PlanWait();
    std::atomic<bool> SettleArmed{false};  // written by the monitor thread only
    // Monitor thread only; times are GetTickCount values.
    DWORD SettleDeadline = 0;
    bool RetryPending = false;
    bool RetryPassRequested = false;
    DWORD RetryAt = 0;

    // Marked by the window thread on every interface removal, read by discovery.
    CRemovalMarks Removals;
    // Marked by the window thread on every interface arrival, taken by discovery.
    CArrivalMarks Arrivals;
    CDeviceMonitor Monitor;
    CPhoneDiscovery Discovery;  // monitor thread only
    CHardwareScan Scan;         // monitor thread only
    UniqueHandle WindowReadyEvent;
    UniqueHandle WindowFailedEvent;
    // Filled before the monitor starts and dropped after it ended; the monitor reads it
    // without a lock.
    ConfigurationList Configurations;
};
