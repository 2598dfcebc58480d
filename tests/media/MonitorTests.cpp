// The monitor thread: scans on start and on events, the settle timeout, and the reports the
// host receives from it, also while the media stops.
#include "tests/media/MediaTestSupport.h"

#include "platform/PhoneDriver.h"

namespace media_test {
namespace {

class Monitor : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        Probe = new CProbeMedia();
        Object = std::make_unique<MediaObject>(Probe);
    }
    void TearDown() override {
        Object.reset();
        MediaTest::TearDown();
    }
    HWND NotifyWindow() {
        return FindWindowA("USBMM_56663E8C-10D0-42e4-BD2C-CFAB7B3130C9", nullptr);
    }
    void SendDeviceChange(WPARAM wParam, DWORD deviceType) {
        DEV_BROADCAST_DEVICEINTERFACE_A record;
        std::memset(&record, 0, sizeof(record));
        record.dbcc_size = sizeof(record);
        record.dbcc_devicetype = deviceType;
        record.dbcc_classguid = GUID_PHONE_INTERFACE;
        SendMessageA(NotifyWindow(), WM_DEVICECHANGE, wParam, reinterpret_cast<LPARAM>(&record));
    }

    RecordingHost Host;
    CProbeMedia* Probe = nullptr;
    std::unique_ptr<MediaObject> Object;
};

TEST_F(Monitor, FirstScanRunsRightAfterStartOnTheMonitorThread) {
    ASSERT_EQ(Object->Media->Initialize(&Host), S_OK);
    ASSERT_TRUE(Probe->WaitFor(&CProbeMedia::Scans, 1));
    EXPECT_NE(Probe->ScanThread(), GetCurrentThreadId());
    EXPECT_EQ(Object->Media->Uninitialize(), S_OK);
}

TEST_F(Monitor, StartAfterStopScansAgain) {
    ASSERT_EQ(Object->Media->Initialize(&Host), S_OK);
    ASSERT_TRUE(Probe->WaitFor(&CProbeMedia::Scans, 1));
    EXPECT_EQ(Object->Media->Uninitialize(), S_OK);
    const int scans = Probe->Count(&CProbeMedia::Scans);
    ASSERT_EQ(Object->Media->Initialize(&Host), S_OK);
    EXPECT_TRUE(Probe->WaitFor(&CProbeMedia::Scans, scans + 1));
    EXPECT_EQ(Object->Media->Uninitialize(), S_OK);
}

TEST_F(Monitor, StopOfANeverStartedMediaWaitsForNothing) {
    EXPECT_EQ(Probe->Stop(), S_OK);
    EXPECT_EQ(Probe->Count(&CProbeMedia::Scans), 0);
    EXPECT_FALSE(Probe->IsRunning());
}

TEST_F(Monitor, FoundDevicesReachTheHostAndLeaveWhenTheMediaStops) {
    Probe->SetFound({{"VID_1234&PID_00AB&", "Phone A"}, {"VID_1234&PID_00AC&", "Phone B"}});
    Probe->Block(true);
    ASSERT_EQ(Object->Media->Initialize(&Host), S_OK);
    Probe->Block(false);
    ASSERT_TRUE(Host.WaitForEvents(2));

    MM_DEVICE_LIST list{};
    ASSERT_EQ(Object->Media->GetDeviceList(&list), S_OK);
    ASSERT_EQ(list.EntryCount, 2);
    EXPECT_EQ(list.Entries[0].DeviceId, 0x3001);
    EXPECT_EQ(Narrow(list.Entries[0].Name), "Phone A");
    EXPECT_EQ(list.Entries[1].DeviceId, 0x3002);
    EXPECT_EQ(list.Entries[1].EventFlag, 1);
    EXPECT_EQ(list.Entries[1].Identifier, nullptr);
    for (WORD i = 0; i < list.EntryCount; ++i) SysFreeString(list.Entries[i].Name);
    CoTaskMemFree(list.Entries);
    EXPECT_EQ(Object->Media->CheckService(0x13001, 1), S_OK) << "low 16 bits name the device";

    EXPECT_EQ(Object->Media->Uninitialize(), S_OK);
    const std::vector<HostEvent> events = Host.Events();
    ASSERT_EQ(events.size(), 4u);
    const DWORD monitor = events[0].Thread;
    EXPECT_NE(monitor, GetCurrentThreadId());
    const HostEvent::Kind kinds[] = {HostEvent::Arrived, HostEvent::Arrived, HostEvent::Removed,
                                     HostEvent::Removed};
    const WORD ids[] = {0x3001, 0x3002, 0x3001, 0x3002};
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].What, kinds[i]) << i;
        EXPECT_EQ(events[i].DeviceId, ids[i]) << i;
        EXPECT_EQ(events[i].Thread, monitor) << "every report comes from the monitor thread";
    }
    EXPECT_EQ(events[0].MediaType, 3u);
    EXPECT_EQ(events[1].Name, "Phone B");
}

TEST_F(Monitor, WindowNotificationsWakeTheMonitor) {
    ASSERT_EQ(Object->Media->Initialize(&Host), S_OK);
    ASSERT_TRUE(Probe->WaitFor(&CProbeMedia::Scans, 1));
    ASSERT_NE(NotifyWindow(), nullptr);

    SendDeviceChange(DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_TRUE(Probe->WaitFor(&CProbeMedia::Scans, 2));
    SendDeviceChange(DBT_DEVICEARRIVAL, DBT_DEVTYP_PORT);
    EXPECT_TRUE(Probe->WaitFor(&CProbeMedia::HardwareChanges, 1));
    SendMessageA(NotifyWindow(), WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    EXPECT_TRUE(Probe->WaitFor(&CProbeMedia::HardwareChanges, 2));
    EXPECT_EQ(Object->Media->Uninitialize(), S_OK);
}

TEST_F(Monitor, PluggingAPhoneBroadcastsToTheWindow) {
    ASSERT_EQ(Object->Media->Initialize(&Host), S_OK);
    ASSERT_TRUE(Probe->WaitFor(&CProbeMedia::Scans, 1));
    sim::PhoneSpec phone;
    phone.Vendor = 0x1234;
    phone.Product = 0x00AB;
    sim::InterfaceSpec obex;
    obex.InterfaceClass = GUID_PHONE_INTERFACE;
    obex.InterfaceNumber = 3;
    obex.ServiceName = u"OBEX File Transfer";
    phone.Interfaces.push_back(obex);
    const sim::PhoneId id = sim::PlugPhone(phone);
    EXPECT_TRUE(Probe->WaitFor(&CProbeMedia::Scans, 2));
    EXPECT_TRUE(Probe->WaitFor(&CProbeMedia::HardwareChanges, 1));
    sim::UnplugPhone(id);
    EXPECT_TRUE(Probe->WaitFor(&CProbeMedia::Scans, 3));
    EXPECT_EQ(Object->Media->Uninitialize(), S_OK);
}

TEST_F(Monitor, WaitTimeoutIsReadBeforeEveryWait) {
    winapi::SetTimeScale(0.001);
    Probe->SetArmTimeout(5000);
    ASSERT_EQ(Object->Media->Initialize(&Host), S_OK);
    ASSERT_TRUE(Probe->WaitFor(&CProbeMedia::Scans, 1));
    SendMessageA(NotifyWindow(), WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    EXPECT_TRUE(Probe->WaitFor(&CProbeMedia::Timeouts, 1));
    EXPECT_EQ(Object->Media->Uninitialize(), S_OK);
}

TEST_F(Monitor, RescanRunsOneScanAndIsReset) {
    ASSERT_EQ(Object->Media->Initialize(&Host), S_OK);
    ASSERT_TRUE(Probe->WaitFor(&CProbeMedia::Scans, 1));
    Probe->Block(true);
    EXPECT_EQ(Probe->BaseRequestRefresh(), S_OK);
    ASSERT_TRUE(Probe->WaitFor(&CProbeMedia::Scans, 2));
    EXPECT_TRUE(Probe->RescanPending()) << "the event is reset after the scan";
    Probe->Block(false);
    // Stop resets RescanEvent in any case; what matters is that only one scan ran meanwhile.
    EXPECT_EQ(Object->Media->Uninitialize(), S_OK);
    EXPECT_EQ(Probe->Count(&CProbeMedia::Scans), 2);
}

TEST_F(Monitor, UsbMediaRefreshRequestsNoScan) {
    ASSERT_EQ(Object->Media->Initialize(&Host), S_OK);
    ASSERT_TRUE(Probe->WaitFor(&CProbeMedia::Scans, 1));
    EXPECT_EQ(Object->Media->Refresh(), S_OK);
    EXPECT_FALSE(Probe->RescanPending());
    EXPECT_EQ(Object->Media->Uninitialize(), S_OK);
}

// Runs two scans while Initialize is still inside Start: the first finds a device, the second
// no longer does.
class CEarlyScanMedia : public CProbeMedia {
public:
    HRESULT AfterStart() override {
        if (!WaitFor(&CProbeMedia::Scans, 1)) return E_FAIL;
        SetFound({});
        SetEvent(RefreshEvent);
        if (!WaitFor(&CProbeMedia::Scans, 2)) return E_FAIL;
        return CProbeMedia::AfterStart();
    }
};

// The host builds its picture from the events alone: a device that the first pass lists
// before Initialize has returned arrives, and only then leaves.
TEST_F(MediaTest, DuringInitializeEveryListedDeviceArrivesBeforeItLeaves) {
    RecordingHost host;
    auto* media = new CEarlyScanMedia();
    media->SetFound({{"VID_1234&PID_00AB&", "Early"}});
    {
        MediaObject object(media);
        ASSERT_EQ(object.Media->Initialize(&host), S_OK);
        ASSERT_TRUE(host.WaitForEvents(2));
        EXPECT_EQ(object.Media->Uninitialize(), S_OK);
    }
    const std::vector<HostEvent> events = host.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].What, HostEvent::Arrived);
    EXPECT_EQ(events[0].Name, "Early");
    EXPECT_EQ(events[1].What, HostEvent::Removed);
    EXPECT_EQ(events[1].DeviceId, events[0].DeviceId);
}

// A host that stops the media, and tries to start it again, from inside the arrival report,
// that is on the monitor thread.
class CReentrantHost : public RecordingHost {
public:
    HRESULT STDMETHODCALLTYPE DeviceArrived(DWORD mediaType, MM_DEVICE_INFO* device) override {
        RecordingHost::DeviceArrived(mediaType, device);
        StopResult = Media->Uninitialize();
        RestartResult = Media->Initialize(this);
        Done = true;
        return S_OK;
    }
    IMediaMM* Media = nullptr;
    std::atomic<HRESULT> StopResult{E_FAIL};
    std::atomic<HRESULT> RestartResult{E_FAIL};
    std::atomic<bool> Done{false};
};

TEST_F(MediaTest, AHostMayStopTheMediaFromItsMonitorThread) {
    ExpectLog("hr=0x80043602 detail=0");
    CReentrantHost host;
    const int freedBefore = ProbeStorage::FreedCount();
    auto* probe = new CProbeMedia();
    probe->SetFound({{"VID_1234&PID_00AB&", "Phone"}});
    {
        MediaObject object(probe);
        host.Media = object.Media;
        probe->Block(true);  // the arrival is reported only once Initialize has returned
        ASSERT_EQ(object.Media->Initialize(&host), S_OK);
        probe->Block(false);
        ASSERT_TRUE(host.WaitForEvents(1));
        while (!host.Done) Sleep(1);
        EXPECT_EQ(host.StopResult, S_OK);
        EXPECT_EQ(host.RestartResult, static_cast<HRESULT>(0x80043602))
            << "a media cannot restart from inside its own monitor";
    }
    // The monitor, still inside the report when the last reference went, frees the object
    // and gives the host back as it leaves; the host must outlive that.
    ASSERT_TRUE(ProbeStorage::WaitFreed(freedBefore + 1));
    EXPECT_EQ(host.ReferenceCount(), 0);
}

}  // namespace
}  // namespace media_test
