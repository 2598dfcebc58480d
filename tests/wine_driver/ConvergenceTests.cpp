// Discovery converging on what is plugged, on Wine's PnP stack: interfaces that start after
// the phone was listed, a phone of one plain USB node, two phones of one model, and a phone
// pulled while the module waits for its preparation. Each case checks what the host sees once
// the stage is quiet: the events, the ids, every service and the names.
#include "tests/wine_driver/DriverFixture.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <vector>

#include "module/Results.h"

namespace {

struct ServiceCheck {
    DWORD Service;
    HRESULT Result;
};

// Three named main interfaces and one of service 5: services 1 to 5 and 128; every main
// interface names itself, so no service 0.
Phone FourInterfacePhone(Phone::Preparation prepared) {
    Phone phone = NamedPhone({"OBEX File Transfer", "SYNCML-SYNC", "SYNCML-DM"}, 0x00B7);
    phone.Serial = "LATE1";
    phone.Prefix = "6&B7B7B7B7&0";
    phone.Name = "Late Starter";
    phone.Prepared = prepared;
    PhoneInterface five;
    five.Class = PHONEBUS_CLASS_SERVICE5;
    five.Number = 3;
    phone.Interfaces.push_back(five);
    return phone;
}
const ServiceCheck FourInterfaceServices[] = {
    {1, S_OK}, {2, S_OK}, {3, S_OK}, {4, S_OK}, {5, S_OK}, {128, S_OK}, {0, MM_E_NO_SERVICE},
};

std::string UpperCased(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A node's instance id as an upper-cased interface path spells its node: "\\?\" first, each
// "\" as "#".
std::string AsPathSpellsIt(const std::string& id) {
    std::string node = UpperCased(id);
    std::replace(node.begin(), node.end(), '\\', '#');
    return "\\\\?\\" + node;
}

class ConvergenceStage : public DriverStage {
protected:
    bool Shows(WORD deviceId, const ServiceCheck* begin, const ServiceCheck* end) {
        return std::all_of(begin, end, [&](const ServiceCheck& check) {
            return Host->Media()->CheckService(deviceId, check.Service) == check.Result;
        });
    }
    // Waits until the listed phone shows exactly these services: each change notification
    // may take up to one limit after the one before.
    bool WaitServices(WORD deviceId, const ServiceCheck* begin, const ServiceCheck* end) {
        for (;;) {
            const size_t changes = Host->CountOf(HostEvent::Changed);
            if (Shows(deviceId, begin, end)) return true;
            if (!Host->WaitEvent(HostEvent::Changed, changes, ArrivalLimitMs, nullptr)) {
                return Shows(deviceId, begin, end);
            }
        }
    }
    void ExpectServices(WORD deviceId, const ServiceCheck* begin, const ServiceCheck* end) {
        for (const ServiceCheck* check = begin; check != end; ++check) {
            EXPECT_EQ(Host->Media()->CheckService(deviceId, check->Service), check->Result)
                << "service " << check->Service;
        }
    }
    // Every event so far of one kind.
    std::vector<HostEvent> EventsOf(HostEvent::Kind what) {
        std::vector<HostEvent> events = Host->Events();
        events.erase(std::remove_if(events.begin(), events.end(),
                                    [&](const HostEvent& e) { return e.What != what; }),
                     events.end());
        return events;
    }
};

// The phone is listed with what started by then; each interface that starts later is probed
// and shown as a change of the same device, until every service is there.
class LateInterfaces : public ConvergenceStage,
                       public ::testing::WithParamInterface<Phone::Preparation> {};

TEST_P(LateInterfaces, EveryServiceAppears) {
    const Phone phone = FourInterfacePhone(GetParam());
    const HostEvent arrived = PlugAndWait(1, phone);
    EXPECT_EQ(arrived.Name, "Late Starter");
    EXPECT_EQ(arrived.Identifier, "0\\VID_1234&PID_00B7\\LATE1");
    EXPECT_TRUE(WaitServices(arrived.DeviceId, std::begin(FourInterfaceServices),
                             std::end(FourInterfaceServices)));
    ExpectServices(arrived.DeviceId, std::begin(FourInterfaceServices),
                   std::end(FourInterfaceServices));
    EXPECT_EQ(Host->CountOf(HostEvent::Arrived), 1u);
    EXPECT_EQ(Host->CountOf(HostEvent::Removed), 0u);
    for (const HostEvent& change : EventsOf(HostEvent::Changed)) {
        EXPECT_EQ(change.DeviceId, arrived.DeviceId);
        EXPECT_EQ(change.Name, "Late Starter");
    }

    const HostEvent removed = UnplugAndWait(1, 4);
    EXPECT_EQ(removed.DeviceId, arrived.DeviceId);
    EXPECT_EQ(Host->CountOf(HostEvent::Arrived), 1u);
}

INSTANTIATE_TEST_SUITE_P(Preparation, LateInterfaces,
                         ::testing::Values(Phone::Preparation::AtOnce,
                                           Phone::Preparation::AfterAllStarted),
                         [](const ::testing::TestParamInfo<Phone::Preparation>& info) {
                             return info.param == Phone::Preparation::AtOnce
                                        ? std::string("AnsweredAtOnce")
                                        : std::string("AnsweredAfterAllStarted");
                         });

// USB\VID_1234&PID_00B8\PLAIN1: the phone's interface is the USB device node itself.
TEST_F(ConvergenceStage, APhoneOfOnePlainUsbNodeIsListed) {
    Phone phone = NamedPhone({"OBEX File Transfer"}, 0x00B8);
    phone.Composite = false;
    phone.Serial = "PLAIN1";
    phone.Prefix.clear();
    phone.Name = "Plain";
    const HostEvent arrived = PlugAndWait(2, phone);
    EXPECT_EQ(arrived.Name, "Plain");
    // No parent node with a "ParentIdPrefix": nothing to identify the phone by.
    EXPECT_EQ(arrived.Identifier, "");
    const ServiceCheck services[] = {
        {1, S_OK}, {2, S_OK}, {0, MM_E_NO_SERVICE}, {3, MM_E_NO_SERVICE}, {4, MM_E_NO_SERVICE}};
    ExpectServices(arrived.DeviceId, std::begin(services), std::end(services));

    const HostEvent removed = UnplugAndWait(2, 1);
    EXPECT_EQ(removed.DeviceId, arrived.DeviceId);
    EXPECT_EQ(Host->CountOf(HostEvent::Arrived), 1u);
}

// A path that an interface takes only for want of a claimant waits for the phone's functions
// that have no interface yet, which the module finds by reading the phone's function nodes
// (SetupAPI, the USB enumerator, every class). On Wine's stack the reading lists each started
// function under the node its interface path names, so a phone whose functions all started
// arrives with those paths filed at once: here the unnamed interface (flag 0) takes the sync
// path, and the suite's own service the second OBEX path.
TEST_F(ConvergenceStage, PathsTakenForWantArriveFiledOnceEveryFunctionStarted) {
    Phone phone = NamedPhone({"", "OBEX File Transfer", "Kelvaro Services"}, 0x00BC);
    phone.Serial = "WANT1";
    phone.Prefix = "6&BCBCBCBC&0";
    phone.Name = "Wanting";
    const HostEvent arrived = PlugAndWait(7, phone);
    const ServiceCheck services[] = {
        {1, S_OK}, {2, S_OK}, {3, S_OK}, {0, MM_E_NO_SERVICE}, {4, MM_E_NO_SERVICE}};
    ExpectServices(arrived.DeviceId, std::begin(services), std::end(services));
    EXPECT_EQ(Host->CountOf(HostEvent::Changed), 0u);

    // What the module relies on: each interface's node part is a function node of the reading.
    std::vector<std::string> nodes;
    {
        const HDEVINFO set =
            SetupDiGetClassDevsA(nullptr, "USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
        ASSERT_NE(set, INVALID_HANDLE_VALUE);
        SP_DEVINFO_DATA node{};
        node.cbSize = sizeof(node);
        for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &node); ++index) {
            char id[255] = {};
            if (!SetupDiGetDeviceInstanceIdA(set, &node, id, sizeof id, nullptr)) continue;
            nodes.push_back(AsPathSpellsIt(id));
        }
        SetupDiDestroyDeviceInfoList(set);
    }
    const HDEVINFO interfaces = SetupDiGetClassDevsA(&GUID_PHONE_INTERFACE, nullptr, nullptr,
                                                     DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(interfaces, INVALID_HANDLE_VALUE);
    unsigned found = 0;
    SP_DEVICE_INTERFACE_DATA entry{};
    entry.cbSize = sizeof(entry);
    for (DWORD index = 0;
         SetupDiEnumDeviceInterfaces(interfaces, nullptr, &GUID_PHONE_INTERFACE, index, &entry);
         ++index) {
        char buffer[512] = {};
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(interfaces, &entry, detail, sizeof buffer, nullptr,
                                              nullptr)) {
            continue;
        }
        const std::string path = UpperCased(detail->DevicePath);
        if (path.find("PID_00BC") == std::string::npos) continue;
        ++found;
        const std::string node = path.substr(0, path.rfind('#'));
        EXPECT_NE(std::find(nodes.begin(), nodes.end(), node), nodes.end())
            << node << " is not among the function nodes read";
    }
    SetupDiDestroyDeviceInfoList(interfaces);
    EXPECT_EQ(found, 3u);

    UnplugAndWait(7, 3);
}

// One model, two phones: one is listed; when it leaves, the other is listed in its place.
TEST_F(ConvergenceStage, TheSecondPhoneOfAModelIsListedWhenTheFirstLeaves) {
    Phone one = NamedPhone({"OBEX File Transfer", "SYNCML-SYNC"}, 0x00B9);
    one.Serial = "TWIN1";
    one.Prefix = "6&B9B9B9B1&0";
    one.Name = "Twin One";
    Phone other = one;
    other.Serial = "TWIN2";
    other.Prefix = "6&B9B9B9B2&0";
    other.Name = "Twin Two";
    const ServiceCheck services[] = {{3, S_OK}, {0, MM_E_NO_SERVICE}};

    const HostEvent first = PlugAndWait(3, one);
    EXPECT_EQ(first.Identifier, "0\\VID_1234&PID_00B9\\TWIN1");
    std::atomic<unsigned> started{0};
    Phones->OnRequest([&](const PHONEBUS_REQUEST& request) {
        if (request.Kind == PHONEBUS_STARTED && request.Phone == 4) ++started;
    });
    EXPECT_EQ(Phones->Plug(4, other), 0u);
    EXPECT_TRUE(Phones->WaitUntil([&] { return started == 2; }, ArrivalLimitMs))
        << "the second phone's nodes did not start";
    Phones->OnRequest({});

    const HostEvent removed = UnplugAndWait(3, 2);
    EXPECT_EQ(removed.DeviceId, first.DeviceId);
    HostEvent listed{};
    ASSERT_TRUE(Host->WaitEvent(HostEvent::Arrived, 1, ArrivalLimitMs, &listed))
        << "the other phone of the model is not listed";
    EXPECT_EQ(listed.Name, "Twin Two");
    EXPECT_EQ(listed.Identifier, "0\\VID_1234&PID_00B9\\TWIN2");
    EXPECT_TRUE(WaitServices(listed.DeviceId, std::begin(services), std::end(services)));
    ExpectServices(listed.DeviceId, std::begin(services), std::end(services));

    const HostEvent gone = UnplugAndWait(4, 2);
    EXPECT_EQ(gone.DeviceId, listed.DeviceId);
    EXPECT_EQ(Host->CountOf(HostEvent::Arrived), 2u);
    EXPECT_EQ(Host->CountOf(HostEvent::Removed), 2u);
}

// A phone whose driver takes the preparation request but never signals it, pulled while the
// module waits for it: it is never listed, and the wait ends with its removal; another phone
// arrives whole within one limit of its plug.
class PulledWhilePrepared : public ConvergenceStage {
protected:
    void SetUp() override {
        ConvergenceStage::SetUp();
        Silent = NamedPhone({"OBEX File Transfer", "SYNCML-SYNC"}, 0x00BA);
        Silent.Serial = "SILENT1";
        Silent.Prefix = "6&BABABABA&0";
        for (PhoneInterface& face : Silent.Interfaces) {
            face.Unanswered.insert(IOCTL_USBPHONE_REGISTER_EVENT);
        }
        Other = NamedPhone({"OBEX File Transfer", "SYNCML-SYNC"}, 0x00BB);
        Other.Serial = "OTHER1";
        Other.Prefix = "6&BBBBBBBB&0";
        Other.Name = "Other";
        ASSERT_EQ(Phones->Plug(5, Silent), 0u);
        ASSERT_TRUE(Phones->WaitUntil(
            [&] { return Phones->CountsOf(5, 0).Held + Phones->CountsOf(5, 1).Held != 0; },
            ArrivalLimitMs))
            << "the module never asked for the preparation";
    }
    void Pull() {
        EXPECT_EQ(Phones->Unplug(5), 0u);
        WaitNodesRemoved(5, 2);
    }
    // Once the stage is quiet: the other phone alone was listed, whole.
    void ExpectOnlyTheOther(const HostEvent& arrived) {
        const ServiceCheck services[] = {{2, S_OK}, {3, S_OK}, {0, MM_E_NO_SERVICE}};
        EXPECT_EQ(arrived.Name, "Other");
        EXPECT_EQ(arrived.Identifier, "0\\VID_1234&PID_00BB\\OTHER1");
        EXPECT_TRUE(WaitServices(arrived.DeviceId, std::begin(services), std::end(services)));
        ExpectServices(arrived.DeviceId, std::begin(services), std::end(services));
        EXPECT_EQ(Host->CountOf(HostEvent::Arrived), 1u) << "the pulled phone was listed";
        EXPECT_EQ(Host->CountOf(HostEvent::Removed), 0u);
        UnplugAndWait(6, 2);
    }
    Phone Silent, Other;
};

TEST_F(PulledWhilePrepared, ThenAnotherPhoneArrives) {
    Pull();
    ExpectOnlyTheOther(PlugAndWait(6, Other));
}

// The other phone, plugged while the silent one's preparation is awaited, is probed and
// listed as soon as its own preparation ends: the pass leaves the wait for the silent one to
// the next pass.
TEST_F(PulledWhilePrepared, AnotherPhonePluggedMeanwhileArrives) {
    const HostEvent arrived = PlugAndWait(6, Other);
    Pull();
    ExpectOnlyTheOther(arrived);
}

}  // namespace
