#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include "DevicesTest.h"
#include "devices/DeviceList.h"
#include "module/AutoLock.h"

namespace {

struct Event {
    std::string Kind;
    WORD Id;
    std::string Key;
    WideString Name;
    bool Present;

    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& e) {
    return out << e.Kind << " 0x" << std::hex << e.Id << std::dec << " " << e.Key << " '"
               << std::string(e.Name.begin(), e.Name.end()) << "'" << (e.Present ? "" : " absent");
}

// Records every notification and checks that it arrives with ListLock free: another thread
// must be able to take the lock.
class RecordingList : public CDeviceList {
public:
    using CDeviceList::NextDeviceId;

    HRESULT OnDeviceArrival(CDevice* device) override { return Record("arrival", device); }
    HRESULT OnDeviceRemoval(CDevice* device) override { return Record("removal", device); }
    HRESULT OnDeviceChange(CDevice* device) override { return Record("change", device); }

    CRITICAL_SECTION* Lock() { return &ListLock; }
    bool LockIsFreeForOthers() {
        bool free = false;
        std::thread([&] {
            free = TryEnterCriticalSection(&ListLock) != FALSE;
            if (free) LeaveCriticalSection(&ListLock);
        }).join();
        return free;
    }
    std::vector<std::string> Keys() {
        std::vector<std::string> keys;
        CAutoLock lock(&ListLock);
        DeviceCursor cursor;
        for (CDevice* device = FirstDevice(cursor); device; device = NextDevice(cursor)) {
            DEVICE_DESCRIPTION description;
            device->GetDescription(description);
            keys.push_back(description.Key);
        }
        return keys;
    }

    std::vector<Event> Events;
    bool CheckLock = true;
    // Runs inside each notification, after it is recorded.
    std::function<void(const std::string& kind, CDevice* device)> Handler;

private:
    HRESULT Record(const char* kind, CDevice* device) {
        DEVICE_DESCRIPTION description;
        device->GetDescription(description);
        Events.push_back({kind, device->GetDeviceId(), description.Key,
                          Text(device->GetName().get()), device->Present});
        if (CheckLock) {
            EXPECT_TRUE(LockIsFreeForOthers()) << kind << " sent under ListLock";
        }
        if (Handler) Handler(kind, device);
        return S_OK;
    }
};

class DeviceListTest : public LoggedTest {
protected:
    // Adds a new record and returns its number.
    WORD Add(const std::string& key, const WCHAR* name = nullptr) {
        CDevice* device = NewDevice(key, name);
        EXPECT_TRUE(List.AddDevice(device)) << key;
        return device->GetDeviceId();
    }

    RecordingList List;
};

TEST_F(DeviceListTest, NumbersStartAt3001AndLookUpUsesLow16Bits) {
    EXPECT_EQ(0x3001, Add("A", u"Alpha"));
    EXPECT_EQ(0x3002, Add("B"));
    EXPECT_EQ((std::vector<Event>{{"arrival", 0x3001, "A", u"Alpha", true},
                                  {"arrival", 0x3002, "B", u"", true}}),
              List.Events);
    ASSERT_NE(nullptr, List.FindDeviceById(0x13001));
    EXPECT_EQ(0x3001, List.FindDeviceById(0x13001)->GetDeviceId());
    EXPECT_EQ(nullptr, List.FindDeviceById(0x3003));
    EXPECT_EQ(nullptr, List.FindDeviceById(0x1));
    EXPECT_EQ(2u, List.GetDeviceCount());
}

TEST_F(DeviceListTest, NumberSequenceWrapsAndSkipsNoneButHeld) {
    CAutoLock lock(List.Lock());
    for (int round = 0; round < 3; ++round) {
        for (WORD expected = 0x3001; expected <= 0x3FFE; ++expected) {
            ASSERT_EQ(expected, List.NextDeviceId()) << "round " << round;
        }
    }
}

TEST_F(DeviceListTest, WrapAroundSkipsAHeldNumber) {
    List.CheckLock = false;
    EXPECT_EQ(0x3001, Add("kept"));
    for (WORD expected = 0x3002; expected <= 0x3FFE; ++expected) {
        ASSERT_EQ(expected, Add("passing"));
        ASSERT_TRUE(List.RemoveDevice(DescriptionWithKey("passing")));
    }
    EXPECT_EQ(0x3002, Add("next"));  // 0x3001 is still held
    EXPECT_EQ(0x3003, Add("after"));
    EXPECT_EQ((std::vector<std::string>{"kept", "next", "after"}), List.Keys());
}

TEST_F(DeviceListTest, FullListRefusesTheDeviceAndLeavesItToTheCaller) {
    List.CheckLock = false;
    for (int i = 0; i < 4094; ++i) Add("K" + std::to_string(i));
    List.Events.clear();

    auto extra = std::unique_ptr<CDevice>(NewDevice("extra"));
    EXPECT_FALSE(List.AddDevice(extra.get()));  // still ours
    ExpectedLog = {FailLine};
    EXPECT_TRUE(List.Events.empty());
    EXPECT_EQ(4094u, List.GetDeviceCount());
    EXPECT_EQ(nullptr, List.FindDeviceByDescription(DescriptionWithKey("extra")));

    // Once a number is free again, it is found.
    ASSERT_TRUE(List.RemoveDevice(DescriptionWithKey("K100")));
    EXPECT_TRUE(List.AddDevice(extra.release()));
    EXPECT_EQ(0x3001 + 100, List.FindDeviceByDescription(DescriptionWithKey("extra"))->GetDeviceId());
}

TEST_F(DeviceListTest, MissingDeviceIsRefused) {
    EXPECT_FALSE(List.AddDevice(nullptr));
    ExpectedLog = {FailLine};
    EXPECT_TRUE(List.Events.empty());
    EXPECT_EQ(0u, List.GetDeviceCount());
}

TEST_F(DeviceListTest, ScanCycleReportsChangeArrivalAndRemovalInOrder) {
    Add("A", u"Alpha");
    Add("B", u"Beta");
    Add("C", u"Gamma");
    List.Events.clear();

    List.MarkAllAbsent();
    EXPECT_TRUE(List.RefreshDevice(DescriptionWithKey("A"), nullptr));
    EXPECT_TRUE(List.RefreshDevice(DescriptionWithKey("B"), u"Beta 2"));
    EXPECT_FALSE(List.RefreshDevice(DescriptionWithKey("D"), u"Delta"));
    EXPECT_TRUE(List.AddDevice(NewDevice("D", u"Delta")));
    List.RemoveAbsentDevices();

    EXPECT_EQ((std::vector<Event>{{"change", 0x3002, "B", u"Beta 2", true},
                                  {"arrival", 0x3004, "D", u"Delta", true},
                                  {"removal", 0x3003, "C", u"Gamma", false}}),
              List.Events);
    EXPECT_EQ((std::vector<std::string>{"A", "B", "D"}), List.Keys());
    EXPECT_EQ(u"Beta 2", Text(List.FindDeviceById(0x3002)->GetName().get()));

    // A second sweep with everything present reports nothing.
    List.Events.clear();
    List.RemoveAbsentDevices();
    EXPECT_TRUE(List.Events.empty());
}

TEST_F(DeviceListTest, SweepRemovesEveryAbsentRecordInListOrder) {
    for (const char* key : {"A", "B", "C", "D", "E"}) Add(key);
    List.Events.clear();
    List.MarkAllAbsent();
    List.RefreshDevice(DescriptionWithKey("B"), nullptr);
    List.RefreshDevice(DescriptionWithKey("E"), nullptr);
    List.RemoveAbsentDevices();
    EXPECT_EQ((std::vector<Event>{{"removal", 0x3001, "A", u"", false},
                                  {"removal", 0x3003, "C", u"", false},
                                  {"removal", 0x3004, "D", u"", false}}),
              List.Events);
    EXPECT_EQ((std::vector<std::string>{"B", "E"}), List.Keys());
}

struct RefreshCase {
    const char* Title;
    std::optional<WideString> Stored;
    std::optional<WideString> Given;
    std::optional<WideString> Reported;  // the change's name, if one is reported
};

TEST_F(DeviceListTest, RefreshReportsOnlyARealNameChange) {
    const std::optional<WideString> none;
    const RefreshCase cases[] = {
        {"absent name", WideString(u"Phone"), none, none},
        {"empty name", WideString(u"Phone"), WideString(), none},
        {"equal name", WideString(u"Phone"), WideString(u"Phone"), none},
        {"equal up to a NUL", WideString(u"Phone"), WideString(u"Phone\0X", 7), none},
        {"differs in case", WideString(u"Phone"), WideString(u"phone"), WideString(u"phone")},
        {"different name", WideString(u"Phone"), WideString(u"Other"), WideString(u"Other")},
        {"first name", none, WideString(u"Phone"), WideString(u"Phone")},
        {"nothing stored, nothing given", none, none, none},
    };
    for (const RefreshCase& c : cases) {
        SCOPED_TRACE(c.Title);
        RecordingList list;
        CDevice* device = NewDevice("K");
        if (c.Stored) device->SetName(c.Stored->c_str());
        ASSERT_TRUE(list.AddDevice(device));
        list.Events.clear();
        list.MarkAllAbsent();

        UniqueBstr given;
        if (c.Given) given.reset(SysAllocStringLen(c.Given->data(), static_cast<UINT>(c.Given->size())));
        EXPECT_TRUE(list.RefreshDevice(DescriptionWithKey("K"), given.get()));

        EXPECT_TRUE(device->Present);
        if (c.Reported) {
            EXPECT_EQ((std::vector<Event>{{"change", 0x3001, "K", *c.Reported, true}}), list.Events);
            EXPECT_EQ(*c.Reported, Text(device->GetName().get()));
        } else {
            EXPECT_TRUE(list.Events.empty());
            EXPECT_EQ(c.Stored.value_or(WideString()), Text(device->GetName().get()));
        }
    }
}

TEST_F(DeviceListTest, UnknownKeysChangeNothing) {
    Add("A", u"Alpha");
    List.Events.clear();
    List.MarkAllAbsent();
    EXPECT_FALSE(List.RefreshDevice(DescriptionWithKey("a"), u"New"));
    EXPECT_FALSE(List.RemoveDevice(DescriptionWithKey("a")));
    EXPECT_EQ(nullptr, List.FindDeviceByDescription(DescriptionWithKey("a")));
    EXPECT_TRUE(List.Events.empty());
    CDevice* device = List.FindDeviceByDescription(DescriptionWithKey("A"));
    ASSERT_NE(nullptr, device);
    EXPECT_FALSE(device->Present);
    EXPECT_EQ(u"Alpha", Text(device->GetName().get()));
}

TEST_F(DeviceListTest, DuplicateKeysResolveToTheFirstRecord) {
    Add("K", u"first");
    Add("K", u"second");
    List.Events.clear();
    EXPECT_EQ(0x3001, List.FindDeviceByDescription(DescriptionWithKey("K"))->GetDeviceId());
    EXPECT_TRUE(List.RefreshDevice(DescriptionWithKey("K"), u"renamed"));
    EXPECT_TRUE(List.RemoveDevice(DescriptionWithKey("K")));
    EXPECT_EQ((std::vector<Event>{{"change", 0x3001, "K", u"renamed", true},
                                  {"removal", 0x3001, "K", u"renamed", true}}),
              List.Events);
    EXPECT_EQ(0x3002, List.FindDeviceByDescription(DescriptionWithKey("K"))->GetDeviceId());
}

TEST_F(DeviceListTest, RemoveAllReportsEveryRecordInOrder) {
    List.RemoveAllDevices();
    EXPECT_TRUE(List.Events.empty());

    Add("A");
    Add("B");
    Add("C");
    List.Events.clear();
    List.RemoveAllDevices();
    EXPECT_EQ((std::vector<Event>{{"removal", 0x3001, "A", u"", true},
                                  {"removal", 0x3002, "B", u"", true},
                                  {"removal", 0x3003, "C", u"", true}}),
              List.Events);
    EXPECT_EQ(0u, List.GetDeviceCount());
    CDeviceList::DeviceCursor cursor;
    EXPECT_EQ(nullptr, List.FirstDevice(cursor));
}

TEST_F(DeviceListTest, NotificationsReceiveCopiesOrTheRemovedRecord) {
    CDevice* listed = NewDevice("A", u"Alpha");
    CDevice* arrived = nullptr;
    CDevice* removed = nullptr;
    List.Handler = [&](const std::string& kind, CDevice* device) {
        (kind == "arrival" ? arrived : removed) = device;
    };
    ASSERT_TRUE(List.AddDevice(listed));
    EXPECT_NE(listed, arrived);
    ASSERT_TRUE(List.RemoveDevice(DescriptionWithKey("A")));
    EXPECT_EQ(listed, removed);
}

TEST_F(DeviceListTest, HandlersMayCallBackIntoTheList) {
    // Another thread finds the new record while the arrival is being reported; a removal
    // handler adds a replacement on its own thread.
    List.Handler = [&](const std::string& kind, CDevice* device) {
        if (kind == "arrival") {
            CDevice* found = nullptr;
            const WORD id = device->GetDeviceId();
            std::thread([&] { found = List.FindDeviceById(id); }).join();
            EXPECT_NE(nullptr, found);
            EXPECT_NE(device, found);
        } else if (kind == "removal") {
            DEVICE_DESCRIPTION description;
            device->GetDescription(description);
            if (description.Key == "A") List.AddDevice(NewDevice("A2"));
        }
    };
    Add("A");
    Add("B");
    List.RemoveAllDevices();
    EXPECT_EQ((std::vector<Event>{{"arrival", 0x3001, "A", u"", true},
                                  {"arrival", 0x3002, "B", u"", true},
                                  {"removal", 0x3001, "A", u"", true},
                                  {"arrival", 0x3003, "A2", u"", true},
                                  {"removal", 0x3002, "B", u"", true}}),
              List.Events);
    EXPECT_EQ((std::vector<std::string>{"A2"}), List.Keys());
}

TEST_F(DeviceListTest, AThrowingHandlerDoesNotStopTheReports) {
    Add("A");
    Add("B");
    Add("C");
    List.Events.clear();
    List.Handler = [](const std::string&, CDevice* device) {
        if (device->GetDeviceId() == 0x3001) throw std::runtime_error("handler");
        if (device->GetDeviceId() == 0x3002) throw HRESULT{E_FAIL};
    };
    List.RemoveAllDevices();
    ExpectedLog = {UnexpectedLine};  // the code is dropped silently
    EXPECT_EQ(3u, List.Events.size());
    EXPECT_EQ(0u, List.GetDeviceCount());
}

TEST_F(DeviceListTest, CursorWalksInListOrder) {
    CDeviceList::DeviceCursor cursor = 7;
    EXPECT_EQ(nullptr, List.FirstDevice(cursor));
    EXPECT_EQ(nullptr, List.NextDevice(cursor));
    Add("A");
    Add("B");
    CAutoLock lock(List.Lock());
    CDevice* first = List.FirstDevice(cursor);
    CDevice* second = List.NextDevice(cursor);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(0x3001, first->GetDeviceId());
    EXPECT_EQ(0x3002, second->GetDeviceId());
    EXPECT_EQ(nullptr, List.NextDevice(cursor));
    EXPECT_EQ(nullptr, List.NextDevice(cursor));
}

}  // namespace
