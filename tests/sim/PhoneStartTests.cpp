// A phone's start as Windows runs it: its functions start one by one after their gaps, in
// the chosen order, each with its own broadcasts; the tree and the driver show only what has
// started; an unplug between two starts ends the plug; a held start pins an interleaving.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "tests/sim/SimTest.h"
#include "winapi/timescale.h"

namespace sim_test {
namespace {

constexpr DWORD Forever = 0x7FFFFFFF;  // a gap no test waits out
constexpr DWORD WaitMs = 10000;        // real time for what must come

// The composite phone with every interface of the main class, so that one window hears all.
sim::PhoneSpec OneClassPhone(sim::PhoneStart start) {
    sim::PhoneSpec layout = CompositePhone();
    for (sim::InterfaceSpec& entry : layout.Interfaces) entry.InterfaceClass = GUID_PHONE_INTERFACE;
    layout.Start = std::move(start);
    return layout;
}

std::vector<std::string> ListedPaths() {
    std::vector<std::string> paths;
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_PHONE_INTERFACE, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD index = 0;
         SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_PHONE_INTERFACE, index, &data); ++index) {
        char buffer[512] = {};
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof buffer, nullptr,
                                                     nullptr));
        paths.emplace_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

// What the window heard, one letter per message: N node change, A arrival, R removal; with
// the path of each interface event.
struct Heard {
    std::string Kinds;
    std::vector<std::string> Paths;
};
Heard HeardBy(NotificationWindow& window) {
    Heard heard;
    for (const DeviceChange& change : window.Changes()) {
        switch (change.Event) {
            case DBT_DEVNODES_CHANGED: heard.Kinds += 'N'; continue;
            case DBT_DEVICEARRIVAL: heard.Kinds += 'A'; break;
            case DBT_DEVICEREMOVECOMPLETE: heard.Kinds += 'R'; break;
            default: heard.Kinds += '?'; continue;
        }
        EXPECT_EQ(change.DeviceType, DBT_DEVTYP_DEVICEINTERFACE);
        EXPECT_EQ(change.InterfaceClass, GUID_PHONE_INTERFACE);
        heard.Paths.push_back(change.Name);
    }
    return heard;
}

std::vector<std::string> PathsOf(sim::PhoneId phone, const std::vector<std::size_t>& indexes) {
    std::vector<std::string> paths;
    for (std::size_t index : indexes) paths.push_back(sim::InterfacePath(phone, index));
    return paths;
}

class PhoneStartTest : public SimTest {};

TEST_F(PhoneStartTest, InterfacesArriveInTheirStartOrderEachWithItsOwnBroadcasts) {
    NotificationWindow window(GUID_PHONE_INTERFACE);
    struct Case {
        sim::PhoneStart Start;
        std::vector<std::size_t> Arrivals;
        std::string Kinds;
    };
    for (const Case& c : {
             Case{sim::PhoneStart::AllAtOnce(), {0, 1, 2, 3, 4}, "NNANANANANA"},
             Case{sim::PhoneStart::OneByOne(0), {0, 1, 2, 3, 4}, "NNANANANANA"},
             Case{sim::PhoneStart::OneByOne(20, {3, 0, 4, 1, 2}), {3, 0, 4, 1, 2}, "NNANANANANA"},
             // A function left out never starts: its node stays without an interface.
             Case{sim::PhoneStart::OneByOne(5, {4, 2}), {4, 2}, "NNANA"},
         }) {
        const std::size_t before = window.Changes().size();
        const sim::PhoneId phone = sim::PlugPhone(OneClassPhone(c.Start));
        Heard heard = HeardBy(window);
        heard.Kinds.erase(0, before);
        heard.Paths.erase(heard.Paths.begin(),
                          heard.Paths.end() - static_cast<std::ptrdiff_t>(c.Arrivals.size()));
        EXPECT_EQ(heard.Kinds, c.Kinds);
        EXPECT_EQ(heard.Paths, PathsOf(phone, c.Arrivals));
        EXPECT_EQ(sim::StartedInterfaces(phone), c.Arrivals.size());
        EXPECT_TRUE(sim::WaitStarted(phone, 0));
        // SetupAPI lists the started interfaces in node order, whatever the start order.
        std::vector<std::size_t> nodeOrder = c.Arrivals;
        std::sort(nodeOrder.begin(), nodeOrder.end());
        EXPECT_EQ(ListedPaths(), PathsOf(phone, nodeOrder));
        sim::UnplugPhone(phone);
    }
}

TEST_F(PhoneStartTest, GapsRunOnTheMachinesTimeScale) {
    // A gap of about 25 days takes 2 ms on this scale.
    winapi::SetTimeScale(1e-9);
    const sim::PhoneId phone = sim::PlugPhone(OneClassPhone(sim::PhoneStart::OneByOne(Forever)));
    EXPECT_EQ(sim::StartedInterfaces(phone), 5u);
    sim::UnplugPhone(phone);

    winapi::SetTimeScale(1.0);
    const sim::PhoneId waiting =
        sim::BeginPlugPhone(OneClassPhone(sim::PhoneStart::OneByOne(Forever)));
    EXPECT_FALSE(sim::WaitStarted(waiting, 0));
    EXPECT_EQ(sim::StartedInterfaces(waiting), 0u);
    // The nodes are there before any function starts; the interfaces are not.
    EXPECT_NE(sim::InterfaceNode(waiting, 4), 0u);
    EXPECT_TRUE(ListedPaths().empty());
    SetLastError(Poison);
    EXPECT_EQ(OpenInterface(waiting, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Unplugged within a gap, the plug ends there.
    sim::UnplugPhone(waiting);
    EXPECT_TRUE(sim::WaitStarted(waiting, WaitMs));
}

TEST_F(PhoneStartTest, HeldStartsShowEachStepAndAnUnplugBetweenThemEndsThePlug) {
    NotificationWindow window(GUID_PHONE_INTERFACE);
    sim::HoldCalls(sim::Call::InterfaceStart);
    const sim::PhoneId phone =
        sim::BeginPlugPhone(OneClassPhone(sim::PhoneStart::OneByOne(0, {2, 0, 1, 3, 4})));
    for (std::size_t started = 0; started < 2; ++started) {
        ASSERT_TRUE(sim::WaitHeldCalls(sim::Call::InterfaceStart, 1, WaitMs));
        EXPECT_EQ(sim::StartedInterfaces(phone), started);
        EXPECT_EQ(window.Count(DBT_DEVICEARRIVAL), started);
        sim::PassCalls(sim::Call::InterfaceStart);
    }
    // The third start waits while the phone leaves.
    ASSERT_TRUE(sim::WaitHeldCalls(sim::Call::InterfaceStart, 1, WaitMs));
    EXPECT_EQ(window.Count(DBT_DEVICEARRIVAL), 2u);
    // The started interface works as any other.
    {
        File file(OpenInterface(phone, 2));
        EXPECT_NE(file.get(), INVALID_HANDLE_VALUE);
    }
    EXPECT_EQ(ListedPaths(), PathsOf(phone, {0, 2}));
    sim::UnplugPhone(phone);
    sim::ReleaseCalls(sim::Call::InterfaceStart);
    EXPECT_TRUE(sim::WaitStarted(phone, WaitMs));
    const Heard heard = HeardBy(window);
    // Only the two started interfaces come and go; the unplug's node changes end it.
    EXPECT_EQ(heard.Kinds, "NNANARNRNN");
    // Removals go in node order.
    std::vector<std::string> expected = PathsOf(phone, {2, 0, 0, 2});
    EXPECT_EQ(heard.Paths, expected);
    EXPECT_TRUE(ListedPaths().empty());
}

TEST_F(PhoneStartTest, AFunctionThatFailsToStartHasNoInterface) {
    NotificationWindow window(GUID_PHONE_INTERFACE);
    sim::FailCalls(sim::Call::InterfaceStart, ERROR_GEN_FAILURE, 1, 1);
    const sim::PhoneId phone = sim::PlugPhone(OneClassPhone(sim::PhoneStart::OneByOne(0)));
    EXPECT_EQ(sim::StartedInterfaces(phone), 4u);
    EXPECT_EQ(ListedPaths(), PathsOf(phone, {0, 2, 3, 4}));
    // Its node changed all the same.
    EXPECT_EQ(HeardBy(window).Kinds, "NNANNANANA");
    sim::UnplugPhone(phone);
}

TEST_F(PhoneStartTest, TheMachinesSettingChoosesForLayoutsWithoutAStartAndResetRestoresIt) {
    sim::SetPhoneStart(sim::PhoneStart::OneByOne(Forever));
    const sim::PhoneSpec layout = CompositePhone();
    const sim::PhoneId phone = sim::BeginPlugPhone(layout);
    EXPECT_EQ(sim::StartedInterfaces(phone), 0u);
    // A reset ends the plug in its gap; the plug after it would wait out the gap otherwise.
    sim::Reset();
    EXPECT_EQ(sim::PhoneRecords(), 0u);
    const sim::PhoneId again = sim::PlugPhone(layout);
    EXPECT_EQ(sim::StartedInterfaces(again), 5u);
}

TEST_F(PhoneStartTest, BadStartsAreRefused) {
    EXPECT_THROW(sim::PlugPhone(OneClassPhone(sim::PhoneStart::OneByOne(0, {0, 0}))),
                 std::invalid_argument);
    EXPECT_THROW(sim::PlugPhone(OneClassPhone(sim::PhoneStart::OneByOne(0, {5}))),
                 std::invalid_argument);
    EXPECT_THROW(sim::BeginPlugPhone(OneClassPhone(sim::PhoneStart::AllAtOnce())),
                 std::invalid_argument);
    EXPECT_EQ(sim::PhoneRecords(), 0u);
}

}  // namespace
}  // namespace sim_test
