// Host calls never wait without limit for a thread of the module, and a thread that outlives
// its limit never runs on freed memory: the object goes when the last thread on it has left.
#include "tests/media/MediaTestSupport.h"

#include <thread>

#include "platform/PhoneDriver.h"

namespace media_test {
namespace {

class Lifetime : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        FreedBefore = ProbeStorage::FreedCount();
        Probe = new CProbeMedia();
        Probe->SetFound({{"VID_1234&PID_00AB&", "Phone"}});
        ASSERT_EQ(Probe->QueryInterface(IID_IMediaMM, reinterpret_cast<void**>(&Media)), S_OK);
    }
    void TearDown() override {
        if (Media != nullptr) Media->Release();
        EXPECT_TRUE(ProbeStorage::WaitFreed(FreedBefore + 1));
        MediaTest::TearDown();
    }
    // Starts the media and blocks its monitor inside a second scan.
    void BlockAScan() {
        ASSERT_EQ(Media->Initialize(&Host), S_OK);
        ASSERT_TRUE(Probe->WaitFor(&CProbeMedia::Scans, 1));
        Probe->Block(true);
        EXPECT_EQ(Probe->BaseRequestRefresh(), S_OK);
        ASSERT_TRUE(Probe->WaitFor(&CProbeMedia::Scans, 2));
    }
    RecordingHost Host;
    CProbeMedia* Probe = nullptr;
    IMediaMM* Media = nullptr;
    int FreedBefore = 0;
};

TEST_F(Lifetime, ReleaseDuringAScanPastTheStopLimitReturnsAndTheMonitorFreesTheObject) {
    BlockAScan();
    winapi::SetTimeScale(0.001);  // Stop gives up after 10 ms
    EXPECT_EQ(Media->Uninitialize(), S_OK);
    EXPECT_EQ(Host.ReferenceCount(), 1) << "kept while the monitor may call the host";

    const bool returned = ReturnsInTime([this] { Media->Release(); });
    Media = nullptr;
    EXPECT_TRUE(returned) << "the last release waited for the blocked scan";
    EXPECT_EQ(ProbeStorage::FreedCount(), FreedBefore) << "freed under its running monitor";
    Probe->Block(false);
    ASSERT_TRUE(ProbeStorage::WaitFreed(FreedBefore + 1));
    EXPECT_EQ(Host.ReferenceCount(), 0);
    for (const HostEvent& event : Host.Events()) {
        EXPECT_NE(event.What, HostEvent::Removed) << "reported after Uninitialize returned";
    }
}

TEST_F(Lifetime, ReleaseWithoutUninitializeDuringABlockedScanIsBoundedToo) {
    BlockAScan();
    winapi::SetTimeScale(0.001);
    const bool returned = ReturnsInTime([this] { Media->Release(); });
    Media = nullptr;
    EXPECT_TRUE(returned);
    Probe->Block(false);
    ASSERT_TRUE(ProbeStorage::WaitFreed(FreedBefore + 1));
    EXPECT_EQ(Host.ReferenceCount(), 0);
}

TEST_F(Lifetime, InitializeWhileTheLastMonitorStillScansFailsInsteadOfWaiting) {
    ExpectLog("hr=0x80043602 detail=0");
    BlockAScan();
    winapi::SetTimeScale(0.001);
    EXPECT_EQ(Media->Uninitialize(), S_OK);
    HRESULT restarted = S_OK;
    EXPECT_TRUE(ReturnsInTime([&] { restarted = Media->Initialize(&Host); }));
    EXPECT_EQ(restarted, MM_E_START_FAILED);
    EXPECT_FALSE(Probe->IsRunning());

    Probe->Block(false);
    winapi::SetTimeScale(1.0);
    ASSERT_EQ(Media->Initialize(&Host), S_OK) << "starts once the old monitor has ended";
    EXPECT_TRUE(Probe->WaitFor(&CProbeMedia::Scans, 3));
    EXPECT_EQ(Media->Uninitialize(), S_OK);
    EXPECT_EQ(Host.ReferenceCount(), 0);
}

// Drops every reference it was given from inside the arrival report, on the monitor thread.
class CReleasingHost : public RecordingHost {
public:
    HRESULT STDMETHODCALLTYPE DeviceArrived(DWORD mediaType, MM_DEVICE_INFO* device) override {
        RecordingHost::DeviceArrived(mediaType, device);
        if (IMediaMM* media = Media.exchange(nullptr)) media->Release();
        return S_OK;
    }
    std::atomic<IMediaMM*> Media{nullptr};
};

TEST_F(Lifetime, AHostMayReleaseItsLastReferenceInsideAReport) {
    CReleasingHost host;
    host.Media = Media;
    Media = nullptr;
    Probe->Block(true);  // the arrival is reported only once Initialize has returned
    ASSERT_EQ(host.Media.load()->Initialize(&host), S_OK);
    Probe->Block(false);
    ASSERT_TRUE(ProbeStorage::WaitFreed(FreedBefore + 1));
    const std::vector<HostEvent> events = host.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].What, HostEvent::Arrived);
    EXPECT_EQ(events[1].What, HostEvent::Removed);
    EXPECT_EQ(events[1].Thread, events[0].Thread) << "both on the monitor thread";
    EXPECT_EQ(host.ReferenceCount(), 0);
}

// Asks the media for a reference, and for a face, from inside each removal report.
class CRevivingHost : public RecordingHost {
public:
    HRESULT STDMETHODCALLTYPE DeviceRemoved(MM_DEVICE_INFO* device) override {
        RecordingHost::DeviceRemoved(device);
        if (Media != nullptr) {
            AddRefs.push_back(Media->AddRef());
            void* face = &face;
            Queries.push_back(Media->QueryInterface(IID_IServerModeMM, &face));
            Faces.push_back(face);
        }
        return S_OK;
    }
    IMediaMM* Media = nullptr;
    std::vector<ULONG> AddRefs;
    std::vector<HRESULT> Queries;
    std::vector<void*> Faces;
};

// The host's last Release stops the media, whose removal reports reach the host: a reference
// asked for from inside them is refused, since the object is already going.
TEST_F(Lifetime, NoReferenceRevivesAMediaWhoseLastReleaseBegan) {
    CRevivingHost host;
    ASSERT_EQ(Media->Initialize(&host), S_OK);
    ASSERT_TRUE(host.WaitForEvents(1));
    host.Media = Media;
    Media = nullptr;
    EXPECT_EQ(host.Media->Release(), 0u);
    ASSERT_TRUE(ProbeStorage::WaitFreed(FreedBefore + 1));
    EXPECT_EQ(host.AddRefs, std::vector<ULONG>{0u});
    EXPECT_EQ(host.Queries, std::vector<HRESULT>{E_NOINTERFACE});
    EXPECT_EQ(host.Faces, std::vector<void*>{nullptr});
    EXPECT_EQ(host.ReferenceCount(), 0);
}

// A window procedure on one media's thread and the destruction of other media objects on
// another: the procedure reaches the most recent media only while it cannot go.
TEST_F(Lifetime, TheWindowProcedureNeverReadsAMediaBeingDestroyed) {
    ASSERT_EQ(Media->Initialize(&Host), S_OK);
    const HWND window = FindWindowA("USBMM_56663E8C-10D0-42e4-BD2C-CFAB7B3130C9", nullptr);
    ASSERT_NE(window, nullptr);
    std::atomic<bool> done{false};
    std::thread sender([&] {
        while (!done) SendMessageA(window, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    });
    for (int i = 0; i < 200; ++i) {
        IUnknown* other = nullptr;
        ASSERT_EQ(TavLoadModule(0, &other), S_OK);
        other->Release();
    }
    done = true;
    sender.join();
    EXPECT_EQ(Media->Uninitialize(), S_OK);
}

}  // namespace
}  // namespace media_test
