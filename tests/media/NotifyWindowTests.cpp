// The window procedure's table of device-change cases and the window thread's hand-over.
#include "tests/media/MediaTestSupport.h"

namespace media_test {
namespace {

// A USB media that is never started, with its events and flags open to the test.
class CInspectMedia : public CMediaImpl {
public:
    void Enable(bool enabled) { NotifyEnabled = enabled; }
    bool Refresh() { return Take(RefreshEvent); }
    bool Hardware() { return Take(HardwareEvent); }
    void SignalWindowThread() {
        ResetEvent(WindowReadyEvent);
        SetEvent(ThreadSignalEvent);
    }
    bool WaitWindowReady() {
        return WaitForSingleObject(WindowReadyEvent, 10000) == WAIT_OBJECT_0;
    }

private:
    static bool Take(HANDLE event) {
        const bool set = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
        ResetEvent(event);
        return set;
    }
};

enum class Broadcast { None, Interface, Port };

struct DeviceChangeCase {
    const char* Name;
    WPARAM Code;
    Broadcast Record;
    bool Refresh;
    bool Hardware;
};

const DeviceChangeCase Cases[] = {
    {"nodes changed", DBT_DEVNODES_CHANGED, Broadcast::None, false, true},
    {"nodes changed with a record", DBT_DEVNODES_CHANGED, Broadcast::Port, false, true},
    {"interface arrival", DBT_DEVICEARRIVAL, Broadcast::Interface, true, false},
    {"other arrival", DBT_DEVICEARRIVAL, Broadcast::Port, false, true},
    {"arrival without record", DBT_DEVICEARRIVAL, Broadcast::None, false, false},
    {"interface removal", DBT_DEVICEREMOVECOMPLETE, Broadcast::Interface, true, false},
    {"other removal", DBT_DEVICEREMOVECOMPLETE, Broadcast::Port, false, true},
    {"removal without record", DBT_DEVICEREMOVECOMPLETE, Broadcast::None, false, false},
    {"query remove", DBT_DEVICEQUERYREMOVE, Broadcast::Interface, false, false},
    {"remove pending", DBT_DEVICEREMOVEPENDING, Broadcast::Interface, false, false},
    {"type specific", DBT_DEVICETYPESPECIFIC, Broadcast::Port, false, false},
};

LRESULT Deliver(UINT message, WPARAM code, Broadcast kind) {
    DEV_BROADCAST_DEVICEINTERFACE_A record;
    std::memset(&record, 0, sizeof(record));
    record.dbcc_size = sizeof(record);
    record.dbcc_devicetype = kind == Broadcast::Interface ? DBT_DEVTYP_DEVICEINTERFACE
                                                          : DBT_DEVTYP_PORT;
    const LPARAM lParam = kind == Broadcast::None ? 0 : reinterpret_cast<LPARAM>(&record);
    return CMediaImpl::NotifyWndProc(nullptr, message, code, lParam);
}

using NotifyWindow = MediaTest;

TEST_F(NotifyWindow, DeviceChangeTable) {
    CInspectMedia media;
    media.Enable(true);
    for (const DeviceChangeCase& c : Cases) {
        SCOPED_TRACE(c.Name);
        Deliver(WM_DEVICECHANGE, c.Code, c.Record);
        EXPECT_EQ(media.Refresh(), c.Refresh);
        EXPECT_EQ(media.Hardware(), c.Hardware);
    }
}

TEST_F(NotifyWindow, NothingIsSetWhileNotificationsAreDisabledOrForOtherMessages) {
    CInspectMedia media;
    for (const DeviceChangeCase& c : Cases) {
        SCOPED_TRACE(c.Name);
        Deliver(WM_DEVICECHANGE, c.Code, c.Record);
        EXPECT_FALSE(media.Refresh());
        EXPECT_FALSE(media.Hardware());
    }
    media.Enable(true);
    Deliver(WM_USER, DBT_DEVNODES_CHANGED, Broadcast::Interface);
    EXPECT_FALSE(media.Hardware());
}

TEST_F(NotifyWindow, OnlyTheMostRecentMediaIsServedAndNoneAfterADestruction) {
    CInspectMedia older;
    older.Enable(true);
    {
        CInspectMedia newer;
        newer.Enable(true);
        Deliver(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, Broadcast::None);
        EXPECT_TRUE(newer.Hardware());
        EXPECT_FALSE(older.Hardware());
    }
    Deliver(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, Broadcast::None);
    EXPECT_FALSE(older.Hardware());
}

TEST_F(NotifyWindow, ASecondSignalRebuildsTheWindow) {
    CInspectMedia media;
    ASSERT_EQ(media.BeforeStart(), S_OK);
    const HWND first = media.GetNotifyWindow();
    ASSERT_NE(first, nullptr);
    media.SignalWindowThread();
    ASSERT_TRUE(media.WaitWindowReady());
    ASSERT_EQ(sim::Windows().size(), 1u);
    EXPECT_NE(sim::Windows()[0].Window, first);
    EXPECT_EQ(sim::DeviceNotifications(), 1u);
    EXPECT_EQ(media.BeforeStop(), S_OK);
    EXPECT_EQ(media.AfterStop(), S_OK);
}

}  // namespace
}  // namespace media_test
