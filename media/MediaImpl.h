// The USB media: the media base plus a support-library thread that owns the hidden
// device-notification window, and the phone configurations read from the registry.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "devices/DeviceList.h"
#include "devices/RemovalMarks.h"
#include "media/MediaBase.h"
#include "media/UsbConfiguration.h"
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
    // Monitor thread: removes the listed phones that left since the last pass (even if they
    // are back), stages one instance of each phone found through the driver's interfaces,
    // probes it and reports it unless it left during the pass. Hardware-identifier entries
    // stay: the scan sweeps them. May block on driver requests, each bounded; ends early once
    // StopEvent is set.
    void EnumerateDevices() override;
    // Monitor thread: the settle delay after a device-node change (arms 5000 ms), and its
    // end: the hardware-identifier scan, then no limit again.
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
    // Monitor thread, during an enumeration pass, on the phones of StagingList: the driver's
    // preparation, once per phone (up to 60 000 ms, at once over when StopEvent is set), and
    // the filing of every interface path by its service. Both return true.
    bool PreparePhones();
    bool IdentifyServices();
    // Monitor thread: reports the device nodes that match a configuration, except the parents
    // of listed phones, and removes the entries of nodes that are gone (swallowing boundary).
    void ScanHardwareIds();
    // Monitor thread: removes the hardware-identifier entries (status 1 or 2) not marked
    // present, with a removal report each (collected under ListLock, reported without it).
    void RemoveVanishedScanEntries();
    // Monitor thread, at the start of a pass: marks the hardware-identifier entries present,
    // since only the scan can tell whether their nodes are still there.
    void KeepScanEntries();
    // Monitor thread: removes each listed phone whose instance saw an interface removal since
    // the last pass, and forgets what was learnt about that instance.
    void DropPhonesThatLeft();
    // Monitor thread: the staged phone `path` belongs to, when the path is of the very
    // instance that was staged; null otherwise.
    CDevice* StagedPhoneOf(const std::string& path);
    // Monitor thread: whether a staged phone's instance saw a removal since it was staged.
    bool LeftSinceStaged(const CDevice& staged) const;
    // Monitor thread: the parent nodes (as scan entries are keyed) of the listed phones.
    std::unordered_set<std::string> ListedPhoneParents();
    // Monitor thread, before a phone is reported: removes the hardware-identifier entry of
    // its parent node, so that one device has one entry.
    void RemoveScanEntryOf(const CDevice& phone);
    // Whether the media is being stopped: the monitor leaves its pass early.
    bool StopRequested() const;

    CDeviceList StagingList;  // monitor thread only
    // Monitor thread only: per staged Key, the instance staged and its removal count then.
    struct StagedInstance {
        std::string Instance;
        unsigned Removals = 0;
    };
    std::unordered_map<std::string, StagedInstance> StagedInstances;
    // Monitor thread only: per listed Key, the instance reported and its removal count when
    // it was staged; a removal counted before that does not concern the listed phone.
    std::unordered_map<std::string, StagedInstance> ListedInstances;
    // Monitor thread only: instances whose preparation ran into its limit; not waited for
    // again until they are plugged anew.
    std::unordered_set<std::string> UnpreparedInstances;
    // Marked by the window thread on every interface removal, read by the monitor.
    CRemovalMarks Removals;
    HANDLE WindowReadyEvent;
    HANDLE WindowFailedEvent;
    // Filled before the monitor starts and dropped after it ended; the monitor reads it
    // without a lock.
    ConfigurationList Configurations;
};

// The most recently constructed USB media; cleared first when any media object is destroyed.
// Read only by the window procedure, which holds ActiveMediaLock for as long as it uses the
// media, so the media cannot go meanwhile.
extern std::atomic<CMediaImpl*> ActiveMedia;
extern std::mutex ActiveMediaLock;
