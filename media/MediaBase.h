// Generic part of a media: the device list of reported devices, the monitor thread that waits
// on four events and runs device scans, and the start and stop sequence around it. The bus
// specific work comes from the virtual operations a concrete media supplies.
#pragma once

#include <atomic>
#include <vector>

#include "devices/DeviceList.h"
#include "devices/OpenTurn.h"
#include "module/Owners.h"
#include "platform/win32.h"
#include "streams/ServerMode.h"
#include "streams/StateListener.h"
#include "streams/StreamLife.h"

class CMediaBase : public CDeviceList, public CStateListener, private CStreamLife::COwner {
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
    // most 10 000 ms (its removals reach the listeners meanwhile), closes server mode (its
    // objects released with no lock held), AfterStop. Blocks.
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

    // The object's life (streams/StreamLife.h), in the stream's vocabulary. Wanted by the
    // owner's references (HoldReference, LeaveReference) and by each registry walk (TryHold,
    // LeaveHold); the last of them to go runs the teardown once: a running media stops
    // (each wait bounded) and leaves StateListenerRegistry. Every thread that runs on the
    // object (the monitor, the window thread) holds its memory from its start to its last
    // step, so one that outlives its stop limit never runs on freed memory; the last party out
    // of all frees the object (OnLastHolderLeft). Once teardown began, holds are refused.
    // Any thread.
    bool TryHold() override;
    void LeaveHold() noexcept override;
    // A thread's hold, taken by a party that keeps the object wanted, for the thread it starts.
    void EnterThreadHold() noexcept { Life.EnterThread(); }
    // The thread's last step: may free the object.
    void LeaveThreadHold() noexcept { Life.LeaveThread(); }

    static constexpr DWORD MonitorStopWaitMs = 10000;

protected:
    // Lets go of `reference` (the host's, which the monitor may still be calling) once no
    // monitor runs: here at once, or at the end of a monitor that outlived its stop. Any thread.
    void ReleaseAfterMonitor(IUnknown* reference) noexcept;

    // The owner's references (a COM object's AddRef and Release). The object is born with
    // one, its creator's, which the first HoldReference takes over instead of adding one; an
    // owner that never calls it destroys the object itself. A reference is refused once
    // teardown began: 0. Otherwise the references and holds after it.
    ULONG HoldReference() noexcept;
    ULONG LeaveReference() noexcept { return Life.Leave(); }
    // Called once, on the thread of the last party out. Does nothing here: an object that is
    // not freed by its holders is destroyed by its owner.
    virtual void OnLastHolderLeft() {}

    // The monitor lingers past Stop only if a scan blocks longer than Stop waits (or Stop
    // ran on the monitor thread itself). Waits for it at most `limit` ms; true when no
    // monitor is left. False at once on that very thread.
    bool WaitForExitingMonitor(DWORD limit = MonitorStopWaitMs);
    // A monitor told to stop is still running; what it uses must stay.
    bool MonitorLingering() const { return static_cast<bool>(ExitingMonitor); }

    std::atomic<bool> Running;
    CServerMode ServerMode;
    HANDLE MonitorThread;
    DWORD MonitorThreadId;
    HANDLE StopEvent;
    HANDLE RefreshEvent;
    HANDLE RescanEvent;
    HANDLE HardwareEvent;
    // Taken by OpenStream for its whole run, tried by discovery (module/LockOrder.h).
    COpenTurn OpenTurn;
    // Timeout of the monitor's wait in ms, read before every wait. Written by the monitor
    // thread (and by the owner before start).
    std::atomic<DWORD> WaitTimeout;

private:
    static DWORD WINAPI MonitorRoutine(LPVOID media);
    void MonitorLoop();
    void ScanCycle();
    // CStreamLife::COwner.
    void Teardown() noexcept override;
    void Free() noexcept override;

    // A monitor thread that had not ended when Stop gave up waiting.
    UniqueHandle ExitingMonitor;
    CStreamLife Life{*this};
    std::atomic<bool> CreatorReferenceTaken{false};
    // Set before a monitor starts, cleared as its last use of the host.
    std::atomic<bool> MonitorAlive{false};
    std::atomic<IUnknown*> AfterMonitor{nullptr};
};
