// The device monitor's table of device-change cases, its window's routing, and the window
// thread's hand-over.
#include <cstddef>

#include "devices/DeviceMonitor.h"
#include "devices/PhoneInstance.h"
#include "module/Module.h"
#include "platform/PhoneDriver.h"
#include "tests/media/MediaTestSupport.h"

namespace media_test {
namespace {

// A device monitor whose window belongs to the test's thread, with its events open to the
// test.
class CMonitorFixture {
public:
    CMonitorFixture() : Monitor(RefreshEvent.get(), HardwareEvent.get(), Marks, Arrivals) {}
    ~CMonitorFixture() { Monitor.Close(); }
    bool Refresh() { return Take(RefreshEvent.get()); }
    bool Hardware() { return Take(HardwareEvent.get()); }

    UniqueHandle RefreshEvent{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    UniqueHandle HardwareEvent{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    CRemovalMarks Marks;
    CArrivalMarks Arrivals;
    CDeviceMonitor Monitor;

private:
    static bool Take(HANDLE event) {
        const bool set = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
        ResetEvent(event);
        return set;
    }
};

// A USB media that is never started, with its window thread's hand-over open to the test.
class CInspectMedia : public CMediaImpl {
public:
    void SignalWindowThread() {
        ResetEvent(WindowReadyEvent.get());
        SetEvent(ThreadSignalEvent);
    }
    bool WaitWindowReady() {
        return WaitForSingleObject(WindowReadyEvent.get(), 10000) == WAIT_OBJECT_0;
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

LRESULT Deliver(HWND window, UINT message, WPARAM code, Broadcast kind) {
    DEV_BROADCAST_DEVICEINTERFACE_A record;
    std::memset(&record, 0, sizeof(record));
    record.dbcc_size = sizeof(record);
    record.dbcc_devicetype = kind == Broadcast::Interface ? DBT_DEVTYP_DEVICEINTERFACE
                                                          : DBT_DEVTYP_PORT;
    const LPARAM lParam = kind == Broadcast::None ? 0 : reinterpret_cast<LPARAM>(&record);
    return SendMessageA(window, message, code, lParam);
}

using NotifyWindow = MediaTest;

TEST_F(NotifyWindow, DeviceChangeTable) {
    CMonitorFixture fixture;
    ASSERT_TRUE(fixture.Monitor.Open());
    fixture.Monitor.Enable(true);
    for (const DeviceChangeCase& c : Cases) {
        SCOPED_TRACE(c.Name);
        Deliver(fixture.Monitor.Window(), WM_DEVICECHANGE, c.Code, c.Record);
        EXPECT_EQ(fixture.Refresh(), c.Refresh);
        EXPECT_EQ(fixture.Hardware(), c.Hardware);
    }
}

TEST_F(NotifyWindow, NothingIsSetWhileNotificationsAreDisabledOrForOtherMessages) {
    CMonitorFixture fixture;
    ASSERT_TRUE(fixture.Monitor.Open());
    for (const DeviceChangeCase& c : Cases) {
        SCOPED_TRACE(c.Name);
        Deliver(fixture.Monitor.Window(), WM_DEVICECHANGE, c.Code, c.Record);
        EXPECT_FALSE(fixture.Refresh());
        EXPECT_FALSE(fixture.Hardware());
    }
    fixture.Monitor.Enable(true);
    Deliver(fixture.Monitor.Window(), WM_USER, DBT_DEVNODES_CHANGED, Broadcast::Interface);
    EXPECT_FALSE(fixture.Hardware());
}

// Each window serves the monitor that made it (the class is the process's, so one window
// at a time): a later monitor's window does not reach an earlier monitor, and nothing
// reaches a monitor whose window is closed.
TEST_F(NotifyWindow, EachWindowServesTheMonitorThatMadeIt) {
    CMonitorFixture first;
    ASSERT_TRUE(first.Monitor.Open());
    first.Monitor.Enable(true);
    Deliver(first.Monitor.Window(), WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, Broadcast::None);
    EXPECT_TRUE(first.Hardware());
    const HWND closed = first.Monitor.Window();
    first.Monitor.Close();
    EXPECT_EQ(first.Monitor.Window(), nullptr);
    EXPECT_FALSE(IsWindow(closed));

    CMonitorFixture second;
    ASSERT_TRUE(second.Monitor.Open());
    second.Monitor.Enable(true);
    Deliver(second.Monitor.Window(), WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, Broadcast::None);
    EXPECT_TRUE(second.Hardware());
    EXPECT_FALSE(first.Hardware());
}

// The removal of an interface marks its phone instance, read from the broadcast's own path.
TEST_F(NotifyWindow, AnInterfaceRemovalMarksItsPhoneInstance) {
    CMonitorFixture fixture;
    ASSERT_TRUE(fixture.Monitor.Open());
    fixture.Monitor.Enable(true);
    const std::string path =
        "\\\\?\\usb#vid_1234&pid_00ab&mi_01#6&1a2b3c4d&0&0001#{4f919100-4adf-11d5-882d-00b0d02fe381}";
    std::vector<char> block(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + path.size() + 1);
    auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(block.data());
    record->dbcc_size = static_cast<DWORD>(block.size());
    record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    std::memcpy(record->dbcc_name, path.c_str(), path.size() + 1);
    SendMessageA(fixture.Monitor.Window(), WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE,
                 reinterpret_cast<LPARAM>(record));
    EXPECT_TRUE(fixture.Refresh());
    const auto marked = fixture.Marks.TakeMarked();
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked.begin()->first, "VID_1234&PID_00AB&\\6&1A2B3C4D&0");
    EXPECT_EQ(marked.begin()->second, std::set<std::string>{UpperCased(path)});
}

// An interface arrival is marked with the path and class its record carries, read only
// within the record, from the narrow record or from the wide one Wine hands a window
// registered through the narrow call; a record that does not say both leaves the marks
// incomplete, so that the pass reads the sets instead; a removal drops its arrival.
TEST_F(NotifyWindow, AnInterfaceArrivalIsMarkedWithItsPathAndClass) {
    const std::string path =
        "\\\\?\\usb#vid_1234&pid_00ab&mi_01#6&1a2b3c4d&0&0001#{4f919100-4adf-11d5-882d-00b0d02fe381}";
    constexpr std::size_t NameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
    constexpr std::size_t ClassEnd =
        offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_classguid) + sizeof(GUID);
    enum class Form { Narrow, Wide, ShortOfClass, OtherClass, NoPath, WideNonAscii };
    const struct {
        const char* Name;
        Form Record;
        bool Complete;
    } cases[] = {
        {"narrow", Form::Narrow, true},
        {"wide", Form::Wide, true},
        {"too short for its class", Form::ShortOfClass, false},
        {"another class", Form::OtherClass, false},
        {"no path", Form::NoPath, false},
        {"wide, not a device path", Form::WideNonAscii, false},
    };
    CMonitorFixture fixture;
    ASSERT_TRUE(fixture.Monitor.Open());
    fixture.Monitor.Enable(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const bool wide = c.Record == Form::Wide || c.Record == Form::WideNonAscii;
        std::vector<BYTE> block(NameOffset + (path.size() + 1) * (wide ? 2 : 1), 0);
        auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(block.data());
        record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        record->dbcc_classguid =
            c.Record == Form::OtherClass ? ModuleClassId : GUID_PHONE_SERVICE5_INTERFACE;
        if (c.Record != Form::NoPath) {
            for (std::size_t i = 0; i < path.size(); ++i) {
                block[NameOffset + (wide ? 2 * i : i)] = static_cast<BYTE>(path[i]);
            }
        }
        if (c.Record == Form::WideNonAscii) block[NameOffset + 5] = 0x04;
        record->dbcc_size =
            static_cast<DWORD>(c.Record == Form::ShortOfClass ? ClassEnd - 1 : block.size());
        SendMessageA(fixture.Monitor.Window(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL,
                     reinterpret_cast<LPARAM>(record));
        EXPECT_TRUE(fixture.Refresh());
        std::vector<ARRIVED_INTERFACE> arrived;
        EXPECT_EQ(fixture.Arrivals.Take(arrived), c.Complete);
        if (c.Complete) {
            ASSERT_EQ(arrived.size(), 1u);
            EXPECT_EQ(arrived[0].Path, path);
            EXPECT_EQ(arrived[0].Class, &GUID_PHONE_SERVICE5_INTERFACE);
        } else {
            EXPECT_TRUE(arrived.empty());
        }
        // A removal (spelled otherwise) before the pass drops the arrival, and is marked.
        if (!c.Complete) continue;
        SendMessageA(fixture.Monitor.Window(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL,
                     reinterpret_cast<LPARAM>(record));
        for (std::size_t i = 0; i < path.size(); ++i) {
            block[NameOffset + (wide ? 2 * i : i)] =
                static_cast<BYTE>(UpperCased(path)[i]);
        }
        SendMessageA(fixture.Monitor.Window(), WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE,
                     reinterpret_cast<LPARAM>(record));
        EXPECT_TRUE(fixture.Arrivals.Take(arrived));
        EXPECT_TRUE(arrived.empty());
        const auto marked = fixture.Marks.TakeMarked();
        ASSERT_EQ(marked.size(), 1u);
        EXPECT_EQ(marked.begin()->first, "VID_1234&PID_00AB&\\6&1A2B3C4D&0");
        EXPECT_TRUE(fixture.Refresh());
    }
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
    EXPECT_EQ(sim::DeviceNotifications(), CDeviceMonitor::Registrations);
    EXPECT_EQ(media.BeforeStop(), S_OK);
    EXPECT_EQ(media.AfterStop(), S_OK);
}

}  // namespace
}  // namespace media_test
