// The paths that failing or stalled system calls open in the media's start: every failure is
// the logged MM_E_START_FAILED, leaves no window, class, registration or thread behind and lets
// the next start succeed; a window thread that never hands over costs the caller its limit and
// no more, and keeps the object it runs on until it leaves.
#include "devices/DeviceMonitor.h"
#include "tests/media/MediaTestSupport.h"

#include <thread>

namespace media_test {
namespace {

const std::string StartFailedLine = "hr=0x80043602 detail=0";

// The window thread's side of the start, open to the test.
class CHandOverMedia : public CMediaImpl {
public:
    bool ReadySet() { return IsSet(WindowReadyEvent.get()); }
    bool FailedSet() { return IsSet(WindowFailedEvent.get()); }
    bool WaitReady() { return WaitForSingleObject(WindowReadyEvent.get(), 10000) == WAIT_OBJECT_0; }
    // Ends a start that waits on the hand-over however it was built.
    void HandOverBoth() {
        SetEvent(WindowReadyEvent.get());
        SetEvent(WindowFailedEvent.get());
    }

private:
    static bool IsSet(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }
};

// A probe media module object the host holds, freed by whichever party leaves it last.
class FaultPath : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        ExpectLog(StartFailedLine);
        FreedBefore = ProbeStorage::FreedCount();
        Probe = new CProbeMedia();
        ASSERT_EQ(Probe->QueryInterface(IID_IMediaMM, reinterpret_cast<void**>(&Media)), S_OK);
    }
    void TearDown() override {
        winapi::SetTimeScale(1.0);
        sim::ReleaseCalls(sim::Call::CreateWindow);
        if (Media != nullptr) Media->Release();
        EXPECT_TRUE(ProbeStorage::WaitFreed(FreedBefore + 1));
        EXPECT_EQ(Host.ReferenceCount(), 0);
        MediaTest::TearDown();
    }
    // Releases the host's reference, which must return while a window thread is stuck.
    void ReleaseMedia() {
        EXPECT_TRUE(ReturnsInTime([this] { Media->Release(); }));
        Media = nullptr;
    }

    RecordingHost Host;
    CProbeMedia* Probe = nullptr;
    IMediaMM* Media = nullptr;
    int FreedBefore = 0;
};

struct StartFault {
    const char* Name;
    sim::Call Call;
    unsigned Skip;  // calls of the kind that go through first
    // MM_E_START_FAILED lines: the window thread logs its own failure, the start its own.
    std::size_t LogLines;
};

const StartFault StartFaults[] = {
    {"window not created", sim::Call::CreateWindow, 0, 2},
    {"notifications not registered", sim::Call::RegisterDeviceNotification, 0, 2},
    {"window thread not started", sim::Call::CreateThread, 0, 1},
    {"monitor thread not started", sim::Call::CreateThread, 1, 1},
};

TEST_F(FaultPath, EachStartFailureIsLoggedLeavesNothingAndTheNextStartSucceeds) {
    for (const StartFault& fault : StartFaults) {
        SCOPED_TRACE(fault.Name);
        Log.Clear();
        const int scansBefore = Probe->Count(&CProbeMedia::Scans);
        sim::FailCalls(fault.Call, ERROR_NOT_ENOUGH_MEMORY, fault.Skip);
        EXPECT_EQ(Media->Initialize(&Host), MM_E_START_FAILED);
        EXPECT_EQ(Log.Lines(), std::vector<std::string>(fault.LogLines, StartFailedLine));
        EXPECT_FALSE(Probe->IsRunning());
        EXPECT_EQ(Host.ReferenceCount(), 0) << "the failed start released its host reference";
        EXPECT_TRUE(sim::Windows().empty());
        EXPECT_EQ(sim::WindowClasses(), 0u) << "a class left registered fails every later start";
        EXPECT_EQ(sim::DeviceNotifications(), 0u);

        ASSERT_EQ(Media->Initialize(&Host), S_OK);
        EXPECT_TRUE(Probe->WaitFor(&CProbeMedia::Scans, scansBefore + 1));
        EXPECT_EQ(sim::Windows().size(), 1u);
        EXPECT_EQ(sim::DeviceNotifications(), CDeviceMonitor::Registrations);
        EXPECT_EQ(Media->Uninitialize(), S_OK);
        EXPECT_EQ(Probe->Count(&CProbeMedia::Scans), scansBefore + 1)
            << "only the successful start ran a monitor";
    }
}

using WindowHandOver = MediaTest;

struct WindowFault {
    const char* Name;
    sim::Call Call;
    std::size_t WindowsLeft;  // until the window thread's next teardown
};

// The hand-over limit is made hours long: the start returns only because the window thread
// reported its failure.
TEST_F(WindowHandOver, AFailedWindowIsReportedThroughTheFailureEventAtOnce) {
    ExpectLog(StartFailedLine);
    const WindowFault faults[] = {
        {"window not created", sim::Call::CreateWindow, 0},
        {"notifications not registered", sim::Call::RegisterDeviceNotification, 1},
    };
    for (const WindowFault& fault : faults) {
        SCOPED_TRACE(fault.Name);
        Log.Clear();
        CHandOverMedia media;
        sim::FailCalls(fault.Call, ERROR_NOT_ENOUGH_MEMORY);
        winapi::SetTimeScale(1000.0);
        auto started = std::async(std::launch::async, [&] { return media.BeforeStart(); });
        if (started.wait_for(WaitLimit) != std::future_status::ready) {
            ADD_FAILURE() << "the start waited for its limit";
            media.HandOverBoth();
        }
        winapi::SetTimeScale(1.0);
        EXPECT_EQ(started.get(), MM_E_START_FAILED);
        EXPECT_TRUE(media.FailedSet());
        EXPECT_FALSE(media.ReadySet());
        EXPECT_FALSE(media.IsNotifyEnabled());
        EXPECT_EQ(Log.Lines(), std::vector<std::string>(2, StartFailedLine));
        EXPECT_EQ(sim::Windows().size(), fault.WindowsLeft);
        EXPECT_EQ(sim::WindowClasses(), fault.WindowsLeft);
        EXPECT_EQ(sim::DeviceNotifications(), 0u);

        EXPECT_EQ(media.BeforeStop(), S_OK);
        EXPECT_EQ(media.AfterStop(), S_OK);
        EXPECT_TRUE(sim::Windows().empty());
        EXPECT_EQ(sim::WindowClasses(), 0u);
    }
}

TEST_F(WindowHandOver, AWindowThreadThatNeverHandsOverFailsTheStartAtItsLimit) {
    ExpectLog(StartFailedLine);
    CHandOverMedia media;
    sim::HoldCalls(sim::Call::CreateWindow);
    winapi::SetTimeScale(0.001);  // the 15 000 ms hand-over limit lasts 15 ms
    HRESULT started = S_OK;
    EXPECT_TRUE(ReturnsInTime([&] { started = media.BeforeStart(); }));
    EXPECT_EQ(started, MM_E_START_FAILED);
    EXPECT_EQ(Log.Lines(), std::vector<std::string>{StartFailedLine});
    ASSERT_TRUE(sim::WaitHeldCalls(sim::Call::CreateWindow, 1, 10000));

    // A restart while that thread still runs fails the same way, without waiting.
    Log.Clear();
    EXPECT_TRUE(ReturnsInTime([&] { started = media.BeforeStart(); }));
    EXPECT_EQ(started, MM_E_START_FAILED);
    EXPECT_EQ(Log.Lines(), std::vector<std::string>{StartFailedLine});

    // The window comes after all; the start that gave up on it stays failed.
    winapi::SetTimeScale(1.0);
    sim::ReleaseCalls(sim::Call::CreateWindow);
    ASSERT_TRUE(media.WaitReady());
    EXPECT_NE(media.GetNotifyWindow(), nullptr);
    EXPECT_FALSE(media.IsNotifyEnabled());
    EXPECT_EQ(media.BeforeStop(), S_OK);
    EXPECT_EQ(media.GetNotifyWindow(), nullptr);
    EXPECT_EQ(media.AfterStop(), S_OK);
}

// Whether or not the window thread got as far as its window before the start gave up, the
// host's call ends at the limit with the logged failure and gives the host back.
TEST_F(FaultPath, InitializeWithAWindowThatNeverComesReturnsAtTheLimit) {
    sim::HoldCalls(sim::Call::CreateWindow);
    winapi::SetTimeScale(0.001);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt == 0 ? "first start" : "restart");
        Log.Clear();
        HRESULT started = S_OK;
        EXPECT_TRUE(ReturnsInTime([&] { started = Media->Initialize(&Host); }));
        EXPECT_EQ(started, MM_E_START_FAILED);
        EXPECT_EQ(Log.Lines(), std::vector<std::string>{StartFailedLine});
        EXPECT_FALSE(Probe->IsRunning());
        EXPECT_EQ(Host.ReferenceCount(), 0);
    }
    EXPECT_EQ(Probe->Count(&CProbeMedia::Scans), 0);
    ReleaseMedia();
    winapi::SetTimeScale(1.0);
    sim::ReleaseCalls(sim::Call::CreateWindow);
    EXPECT_TRUE(Host.Events().empty());
}

// A window thread stuck while it rebuilds its window: the host's last release returns after
// the thread's stop limit, and the thread frees the object when it leaves.
TEST_F(FaultPath, AStuckWindowThreadOutlivesTheReleaseAndFreesTheObject) {
    ASSERT_EQ(Media->Initialize(&Host), S_OK);
    sim::HoldCalls(sim::Call::CreateWindow);
    SetEvent(Probe->ThreadSignalEvent);
    ASSERT_TRUE(sim::WaitHeldCalls(sim::Call::CreateWindow, 1, 10000));

    winapi::SetTimeScale(0.001);  // the window thread's 5000 ms stop limit lasts 5 ms
    ReleaseMedia();
    EXPECT_EQ(ProbeStorage::FreedCount(), FreedBefore) << "freed under its window thread";
    winapi::SetTimeScale(1.0);
    sim::ReleaseCalls(sim::Call::CreateWindow);
    EXPECT_TRUE(ProbeStorage::WaitFreed(FreedBefore + 1));
    EXPECT_TRUE(Log.Lines().empty());
}

}  // namespace
}  // namespace media_test
