// Generic part of a media: the device list of reported devices, the monitor thread that waits
// on four events and runs device scans, and the start and stop sequence around it. The bus
// specific work comes from the virtual operations a concrete media supplies.
#pragma once

#include <atomic>
#include <vector>

#include "devices/DeviceList.h"
#include "media/StateListener.h"
#include "module/Owners.h"
#include "platform/win32.h"

class CServerObject;

class CMediaBase : public CDeviceList, public CStateListener {
public:
    CMediaBase();
    // Does not stop a running monitor: the owner calls Stop first.
    ~CMediaBase() override;

    // Start and Stop run on the thread that starts and stops the media (the host's call);
    // both are returning boundaries.
    // BeforeStart, then a new monitor thread (MM_E_START_FAILED when it cannot be created),
    // then AfterStart.
    virtual HRESULT Start();
    virtual HRESULT BeforeStart();
    virtual HRESULT AfterStart();
    // BeforeStop, CloseAllConnections, then tells the monitor to end and waits for it at
    // most 10 000 ms (its removals reach the listeners meanwhile), releases every server
    // object (taken out under ServerLock, released after it), AfterStop. Blocks.
    virtual HRESULT Stop();
    virtual HRESULT BeforeStop();
    virtual HRESULT AfterStop();
    // Monitor thread.
    virtual void OnMonitorStart();
    virtual void OnMonitorExit();
    // Any thread: asks for one scan cycle.
    virtual HRESULT RequestRefresh();
    virtual HRESULT OnModuleEvent(DWORD value);
    // Monitor thread, between MarkAllAbsent and RemoveAbsentDevices.
    virtual void EnumerateDevices();
    // Monitor thread: the wait ran WaitTimeout without an event.
    virtual void OnWaitTimeout();
    // Monitor thread: HardwareEvent fired.
    virtual void OnHardwareChange();
    // Host's thread: S_OK when the device is listed, else MM_E_DEVICE_NOT_FOUND.
    virtual HRESULT CheckService(DWORD deviceId, DWORD service);
    virtual HRESULT StartServer(DWORD service, IUnknown* sink);
    virtual HRESULT StopServer(DWORD service);

    // Sets RefreshEvent while running. Any thread.
    HRESULT OnDevicesChanged() override;

    bool IsRunning() const { return Running; }

    // Keep-alive of the object: the owner holds it from construction, and every thread that
    // runs on the object (the monitor, the window thread) holds it while it runs, so a
    // thread that outlives its stop limit never runs on freed memory. Any thread.
    void EnterHold() noexcept { Holders.fetch_add(1, std::memory_order_relaxed); }
    // As EnterHold, refused once the last party left (a registry walk meeting a media that is
    // going away).
    bool TryHold() override;
    // The last party out leaves StateListenerRegistry and calls OnLastHolderLeft, which may
    // free the object: the caller touches nothing of the object afterwards.
    void LeaveHold() noexcept override;

    static constexpr DWORD MonitorStopWaitMs = 10000;

protected:
    // Called once, on the thread of the last party that left the keep-alive. Does nothing
    // here: an object that is not freed by its holders is destroyed by its owner.
    virtual void OnLastHolderLeft() {}

    // The monitor lingers past Stop only if a scan blocks longer than Stop waits (or Stop
    // ran on the monitor thread itself). Waits for it at most `limit` ms; true when no
    // monitor is left. False at once on that very thread.
    bool WaitForExitingMonitor(DWORD limit = MonitorStopWaitMs);
    // A monitor told to stop is still running; what it uses must stay.
    bool MonitorLingering() const { return static_cast<bool>(ExitingMonitor); }

    std::atomic<bool> Running;
    std::vector<CServerObject*> ServerObjects;  // guarded by ServerLock
    CRITICAL_SECTION ServerLock;
    HANDLE MonitorThread;
    DWORD MonitorThreadId;
    HANDLE StopEvent;
    HANDLE RefreshEvent;
    HANDLE RescanEvent;
    HANDLE HardwareEvent;
    CRITICAL_SECTION OpenLock;  // held by OpenStream for its whole run
    // Timeout of the monitor's wait in ms, read before every wait. Written by the monitor
    // thread (and by the owner before start).
    std::atomic<DWORD> WaitTimeout;

private:
    static DWORD WINAPI MonitorRoutine(LPVOID media);
    void MonitorLoop();
    void ScanCycle();

    // A monitor thread that had not ended when Stop gave up waiting.
    UniqueHandle ExitingMonitor;
    std::atomic<LONG> Holders{1};
};
