// Discovery converges on what is plugged: whatever the order and timing in which a phone's
// interfaces start, its requests answer or fail once, the host's picture (events, services,
// name) ends equal to the phone. Each case of the table is a machine behaviour that once left
// the picture wrong for as long as the phone stayed.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <random>

#include "devices/DriverRequest.h"
#include "devices/PhoneInstance.h"
#include "devices/PhonePreparation.h"
#include "devices/PhoneRecord.h"
#include "tests/discovery/DiscoveryTestSupport.h"

namespace discovery_test {
namespace {

const GUID& Main = GUID_PHONE_INTERFACE;
const std::string NameWithoutObexLine = "hr=0x80004005 detail=900";
const DWORD Services[] = {0, 1, 2, 3, 4, 5, 128};

// The log line of an open refused for want of the service's interface.
std::string NoServiceLine() {
    char line[40];
    std::snprintf(line, sizeof line, "hr=0x%08X detail=0", static_cast<unsigned>(MM_E_NO_SERVICE));
    return line;
}

// What the host should end up seeing of one phone: its services and its name.
struct Picture {
    std::vector<DWORD> Missing;  // services CheckService refuses
    std::string Name = "Zentu Phone";
};

// A phone of every service: OBEX, sync, DM, an unnamed main interface, service 0 and 5.
sim::PhoneSpec FullPhone(WORD product) {
    return Phone(product, {PhoneInterface(Main, 0, u"OBEX File Transfer"),
                           PhoneInterface(Main, 1, u"SYNCML-SYNC"),
                           PhoneInterface(Main, 2, u"SYNCML-DM"),
                           PhoneInterface(Main, 3, std::nullopt, 0),
                           PhoneInterface(GUID_PHONE_SERVICE0_INTERFACE, 4, std::nullopt),
                           PhoneInterface(GUID_PHONE_SERVICE5_INTERFACE, 5, std::nullopt)});
}

class Convergence : public DiscoveryTest {
protected:
    // Plugs the phone, its interfaces starting in `order` each `gapMs` (machine time) after
    // the last, as Windows starts a composite device's functions; all at once for an empty
    // order.
    static sim::PhoneId PlugStaggered(sim::PhoneSpec layout, const std::vector<std::size_t>& order,
                                      DWORD gapMs) {
        layout.Start = order.empty() ? sim::PhoneStart::AllAtOnce()
                                     : sim::PhoneStart::OneByOne(gapMs, order);
        return sim::PlugPhone(layout);
    }

    // Unplugs the phone and waits until the host was told of its removal, after whatever it
    // was shown since Since.
    bool UnplugAndWaitRemoved(sim::PhoneId phone) {
        sim::UnplugPhone(phone);
        return WaitUntil([&] {
            const auto events = Host.Events();
            return events.size() > Since && events.back().What == HostEvent::Removed;
        });
    }

    // The host's picture of the one device it was shown: arrived once, then only changes
    // with the same id, no removal; its latest name; CheckService for each service.
    bool Shows(const Picture& picture) {
        const std::vector<HostEvent> all = Host.Events();
        const std::vector<HostEvent> events(all.begin() + std::min(Since, all.size()), all.end());
        if (events.empty() || events[0].What != HostEvent::Arrived) return false;
        std::string name;
        for (const HostEvent& event : events) {
            if (event.What == HostEvent::Removed || event.DeviceId != events[0].DeviceId) {
                return false;
            }
            name = event.Name;
        }
        if (name != picture.Name) return false;
        for (DWORD service : Services) {
            const bool missing = std::find(picture.Missing.begin(), picture.Missing.end(),
                                           service) != picture.Missing.end();
            if (Object->Media->CheckService(events[0].DeviceId, service) !=
                (missing ? MM_E_NO_SERVICE : S_OK)) {
                return false;
            }
        }
        return true;
    }

    // What the host was shown, for a failure's message.
    std::string Seen() {
        std::string text;
        const std::vector<HostEvent> all = Host.Events();
        for (std::size_t i = std::min(Since, all.size()); i < all.size(); ++i) {
            text += std::to_string(all[i].What) + "/" + std::to_string(all[i].DeviceId) + "/" +
                    all[i].Name + " ";
        }
        if (all.size() > Since) {
            for (DWORD service : Services) {
                if (Object->Media->CheckService(all[Since].DeviceId, service) != S_OK) {
                    text += "no" + std::to_string(service) + " ";
                }
            }
        }
        return text;
    }
    // Where the current case's events start.
    std::size_t Since = 0;
};

// ---- the table of machine timings ----------------------------------------------------------

struct TimingCase {
    const char* Name;
    std::vector<std::size_t> Order;  // interface indexes in start order; empty: all at once
    DWORD GapMs;
    sim::Answer Preparation;
    // One request that fails (or answers late) until the phone is first shown, then answers.
    std::optional<std::pair<std::size_t, DWORD>> OnceWrong;
    sim::Answer Wrong;
};

std::vector<TimingCase> TimingCases() {
    const std::vector<std::size_t> inOrder = {0, 1, 2, 3, 4, 5};
    const sim::Answer none;
    const auto once = [](std::size_t index, DWORD code) {
        return std::make_optional(std::make_pair(index, code));
    };
    const sim::Answer failed = sim::Answer::Fail(ERROR_GEN_FAILURE).Next(1);
    const sim::Answer late = sim::Answer::WhenCancelled().Next(1);
    return {
        {"all at once", {}, 0, none, std::nullopt, none},
        {"staggered 30 ms, prepared at once", inOrder, 30, none, std::nullopt, none},
        {"staggered 150 ms, prepared at once", inOrder, 150, none, std::nullopt, none},
        {"staggered, reversed", {5, 4, 3, 2, 1, 0}, 60, none, std::nullopt, none},
        {"staggered, unnamed main first", {3, 4, 0, 1, 2, 5}, 40, none, std::nullopt, none},
        {"staggered, prepared late", inOrder, 50, sim::Answer::After(400), std::nullopt, none},
        {"staggered, prepared once all started", inOrder, 50, sim::Answer::WhenStarted(),
         std::nullopt, none},
        {"staggered, preparation rejected", inOrder, 50, sim::Answer::Fail(ERROR_GEN_FAILURE),
         std::nullopt, none},
        {"staggered, preparation unsupported", inOrder, 50, sim::Answer::Unsupported(),
         std::nullopt, none},
        {"a service name fails once", {}, 0, none, once(1, IOCTL_USBPHONE_GET_SERVICE_NAME),
         failed},
        {"a service name answers just after its limit once", {}, 0, none,
         once(2, IOCTL_USBPHONE_GET_SERVICE_NAME), late},
        {"an interface flag fails once", {}, 0, none, once(3, IOCTL_USBPHONE_GET_INTERFACE_FLAG),
         failed},
        {"the name answers just after its limit once", {}, 0, none,
         once(0, IOCTL_USBPHONE_GET_DEVICE_INFO), late},
        {"the name fails once, staggered", inOrder, 40, none,
         once(0, IOCTL_USBPHONE_GET_DEVICE_INFO), failed},
    };
}

// Each timing ends in the whole phone: every service, its name, one id.
TEST_F(Convergence, EveryMachineTimingEndsInTheWholePhone) {
    ExpectLog(NoConfigurationLine);
    ExpectLog(NameWithoutObexLine);  // while only interfaces without OBEX have started
    Start();
    WORD product = 0x0200;
    for (const TimingCase& c : TimingCases()) {
        SCOPED_TRACE(c.Name);
        Since = Host.Events().size();
        sim::PhoneSpec layout = FullPhone(++product);
        layout.Preparation = c.Preparation;
        if (c.OnceWrong) layout.Interfaces[c.OnceWrong->first].Answers[c.OnceWrong->second] = c.Wrong;
        const sim::PhoneId phone = PlugStaggered(layout, c.Order, c.GapMs);
        EXPECT_TRUE(WaitUntil([&] { return Shows(Picture{}); })) << Seen();
        ASSERT_TRUE(UnplugAndWaitRemoved(phone));
    }
}

// A phone that leaves during its preparation costs another phone nothing: the second phone
// is listed while the first one's driver has still not signalled (its wait would last 60 s
// times a clock 1000 times slow), and the first one's removal ends its wait.
TEST_F(Convergence, APhonePulledWhilePreparedHoldsBackNoOtherPhone) {
    ExpectLog(NoConfigurationLine);
    winapi::SetTimeScale(1000.0);
    Start();
    sim::PhoneSpec silent = FullPhone(0x0301);
    silent.Preparation = sim::Answer::Never();
    // On this clock a start gap lasts 30 s: all at once.
    const sim::PhoneId first = sim::PlugPhone(AllAtOnce(silent));
    ASSERT_TRUE(WaitUntil([&] { return sim::OpenFiles(first, 0) == 1; }))
        << "the preparation is registered and waited for";
    const sim::PhoneId second = sim::PlugPhone(AllAtOnce(FullPhone(0x0302)));
    ASSERT_TRUE(WaitUntil([&] { return Shows(Picture{}); }));
    sim::UnplugPhone(first);
    ASSERT_TRUE(WaitUntil([&] { return sim::OpenFiles(first, 0) == 0; }));
    sim::UnplugPhone(second);
    EXPECT_TRUE(WaitUntil([&] {
        const std::vector<HostEvent> events = Host.Events();
        return !events.empty() && events.back().What == HostEvent::Removed;
    })) << Seen();
}

// Services do not depend on the order in which the main interfaces are enumerated: an
// unnamed main interface before the named ones still gives service 0.
TEST_F(Convergence, AnUnnamedMainInterfaceFirstKeepsServiceZero) {
    ExpectLog(NoConfigurationLine);
    ExpectLog(NameWithoutObexLine);  // the unnamed interface alone, before OBEX starts
    Start();
    sim::PlugPhone(Phone(0x0303, {PhoneInterface(Main, 0, std::nullopt, 0),
                                  PhoneInterface(Main, 1, u"OBEX File Transfer"),
                                  PhoneInterface(GUID_PHONE_SERVICE0_INTERFACE, 2, std::nullopt)}));
    EXPECT_TRUE(WaitUntil([&] { return Shows(Picture{{4, 5}}); }));
}

// A function that starts after the phone was listed joins it with the same id; one that
// never starts is never shown.
TEST_F(Convergence, ALateFunctionJoinsTheListedPhone) {
    ExpectLog(NoConfigurationLine);
    Start();
    sim::PhoneSpec layout = FullPhone(0x0304);
    layout.Start = sim::PhoneStart::OneByOne(0, {0, 1, 3, 4, 5, 2});  // DM last
    sim::HoldCalls(sim::Call::InterfaceStart);
    const sim::PhoneId phone = sim::BeginPlugPhone(layout);
    sim::PassCalls(sim::Call::InterfaceStart, 5);
    ASSERT_TRUE(WaitUntil([&] { return Shows(Picture{{4}}); })) << Seen();
    sim::PassCalls(sim::Call::InterfaceStart, 1);
    EXPECT_TRUE(WaitUntil([&] { return Shows(Picture{}); })) << Seen();
    sim::ReleaseCalls(sim::Call::InterfaceStart);
    ASSERT_TRUE(sim::WaitStarted(phone, 10000));
}

// A function that starts while a host's open holds the turn is skipped by the pass its
// arrival brings (a listed phone is asked only under the turn); that pass brings another, and
// the function joins the phone once the open is over.
TEST_F(Convergence, AFunctionStartingDuringAHostsOpenJoinsAfterIt) {
    ExpectLog(NoConfigurationLine);
    Start();
    sim::PhoneSpec layout = FivePartPhone(0x0305);
    layout.Start = sim::PhoneStart::OneByOne(0, {0, 1, 3, 4, 2});  // DM last
    sim::HoldCalls(sim::Call::InterfaceStart);
    const sim::PhoneId phone = sim::BeginPlugPhone(layout);
    sim::PassCalls(sim::Call::InterfaceStart, 4);
    ASSERT_TRUE(WaitUntil([&] { return Shows(Picture{{0, 4}}); })) << Seen();
    const WORD id = Host.Events()[Since].DeviceId;
    // The host's open holds the turn while its reader thread is made.
    sim::HoldCalls(sim::Call::CreateThread);
    IDataStreamMM* stream = nullptr;
    std::thread opener([&] { EXPECT_EQ(Object->Media->OpenStream(id, 3, &stream), S_OK); });
    ASSERT_TRUE(sim::WaitHeldCalls(sim::Call::CreateThread, 1, 10000));
    const int passes = Media->Counted(&CDiscoveryMedia::Passes);
    sim::ReleaseCalls(sim::Call::InterfaceStart);
    ASSERT_TRUE(sim::WaitStarted(phone, 10000));
    ASSERT_TRUE(Media->WaitFor(&CDiscoveryMedia::Passes, passes + 1));
    sim::ReleaseCalls(sim::Call::CreateThread);
    opener.join();
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(WaitUntil([&] { return Shows(Picture{{0}}); })) << Seen();
    stream->Close();
    stream->Release();
}

// Two phones of one model: the one listed leaves, the other is listed in its place.
TEST_F(Convergence, TheSecondPhoneOfAModelIsListedWhenTheFirstLeaves) {
    ExpectLog(NoConfigurationLine);
    Start();
    sim::PhoneSpec one = FullPhone(0x0305);
    sim::PhoneSpec other = FullPhone(0x0305);
    other.ParentInstance = "5&ABC&0&9";
    other.ParentIdPrefix = "6&1A2B3C4D&9";
    const sim::PhoneId first = sim::PlugPhone(one);
    ASSERT_TRUE(WaitUntil([&] { return Shows(Picture{}); }));
    const WORD firstId = Host.Events()[0].DeviceId;
    sim::PlugPhone(other);
    sim::UnplugPhone(first);
    // The first may be shown losing interfaces while they stop one by one; then it goes,
    // and the other arrives whole.
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<HostEvent> events = Host.Events();
        const auto removed = std::find_if(events.begin(), events.end(), [&](const HostEvent& e) {
            return e.What == HostEvent::Removed;
        });
        if (removed == events.end() || removed->DeviceId != firstId) return false;
        Since = static_cast<std::size_t>(removed - events.begin()) + 1;
        return Shows(Picture{});
    })) << Seen();
}

// A configured phone whose parent key holds no "ParentIdPrefix" is listed once: as the
// phone, not also as a configured device.
TEST_F(Convergence, AConfiguredPhoneWithoutParentPrefixIsListedOnce) {
    ExpectLog(NoConfigurationLine);
    Configure("Phones", 0x1234, 0x0300, 0x0400);
    sim::PhoneSpec layout = FullPhone(0x0306);
    layout.Location = "Port_#0003.Hub_#0001";
    sim::PlugPhone(layout);
    sim::RegistryDeleteTree("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_0306");
    Start();
    ASSERT_TRUE(WaitUntil([&] { return Shows(Picture{}); }));
    sim::DeviceSpec modem;  // a node change, and so a scan
    modem.HardwareIds = {"USB\\VID_2345&PID_0015"};
    modem.Location = "Port_#0009";
    sim::PlugDevice(modem);
    ASSERT_TRUE(Media->WaitFor(&CDiscoveryMedia::Scans, 1));
    EXPECT_TRUE(Shows(Picture{})) << "no second entry for the phone's parent node";
}

// ---- a silent phone beside another --------------------------------------------------------

// How the silent phone fails to answer, and where it is when the other phone comes.
struct SilentCase {
    const char* Name;
    sim::Answer ServiceName;  // of each interface
    sim::Answer DeviceName;
    // Listed (or given up) on a fast clock before the clock slows down: its requests are then
    // asked again in every pass, after what is new. Otherwise its first requests are pending.
    bool Settled;
};

std::vector<SilentCase> SilentCases() {
    const sim::Answer never = sim::Answer::Never();
    const sim::Answer atOnce;
    return {
        {"services never answer, first round pending", never, never, false},
        {"services never answer, asked again in every pass", never, never, true},
        {"the name never answers, first round pending", atOnce, never, false},
        {"the name never answers, listed without it", atOnce, never, true},
        {"the name answers just after its limit, first round pending", atOnce,
         sim::Answer::WhenCancelled(), false},
    };
}

// Another phone is listed whole, and removed, within one request limit whatever a silent
// phone does: each of its functions starts while the silent phone's round is under way. On a
// clock a thousand times slow, a round that waited for the silent phone would last well past
// the test's wait; the machine's clock is checked against the limit as well.
class SilentNeighbour : public Convergence, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentNeighbour, HoldsAnotherPhoneBackByLessThanOneLimit) {
    ExpectLog(NoConfigurationLine);
    ExpectLog(NameWithoutObexLine);  // the silent phone without services has no OBEX path
    Start();
    const SilentCase& c = GetParam();
    winapi::SetTimeScale(c.Settled ? 0.01 : 1000.0);
    sim::PhoneSpec quiet = FullPhone(0x0501);
    for (sim::InterfaceSpec& entry : quiet.Interfaces) {
        entry.Answers[IOCTL_USBPHONE_GET_SERVICE_NAME] = c.ServiceName;
        entry.Answers[IOCTL_USBPHONE_GET_DEVICE_INFO] = c.DeviceName;
    }
    const std::size_t before = Host.Events().size();
    const int givenUp = Log.Count(NameWithoutObexLine);
    const sim::PhoneId silent = sim::PlugPhone(AllAtOnce(quiet));
    const auto silentAsked = [&] {
        return sim::WaitPendingRequests(silent, 0, sim::RequestKind::Control, 1, 10000);
    };
    // Asked again since `opens` of its first interface: a pass reached the silent phone's
    // round after what was new (not the round that the last start cut, still draining).
    const auto silentAskedAgain = [&](std::size_t opens) {
        return WaitUntil([&] { return sim::InterfaceOpens(silent, 0) > opens; }) && silentAsked();
    };
    if (c.Settled) {
        // Past its first limit: listed without a name, or given up for want of services.
        ASSERT_TRUE(WaitUntil([&] {
            return Host.Events().size() > before || Log.Count(NameWithoutObexLine) > givenUp;
        }));
        winapi::SetTimeScale(1000.0);
    } else {
        ASSERT_TRUE(silentAsked()) << "the silent phone's first round is under way";
    }
    Since = Host.Events().size();

    sim::PhoneSpec layout = FullPhone(0x0502);
    layout.Start = sim::PhoneStart::OneByOne(0);
    sim::HoldCalls(sim::Call::InterfaceStart);
    const sim::PhoneId phone = sim::BeginPlugPhone(layout);
    for (std::size_t started = 1; started <= layout.Interfaces.size(); ++started) {
        const std::size_t opens = sim::InterfaceOpens(silent, 0);
        sim::PassCalls(sim::Call::InterfaceStart, 1);
        ASSERT_TRUE(WaitUntil([&] { return sim::StartedInterfaces(phone) == started; }));
        // The next start meets the silent phone's round again.
        ASSERT_TRUE(silentAskedAgain(opens)) << started;
    }
    sim::ReleaseCalls(sim::Call::InterfaceStart);
    ASSERT_TRUE(sim::WaitStarted(phone, 10000));
    const DWORD lastStart = GetTickCount();
    ASSERT_TRUE(WaitUntil([&] { return Shows(Picture{}); })) << Seen();
    EXPECT_LE(GetTickCount() - lastStart, DriverRequestLimit);

    ASSERT_TRUE(silentAsked());
    const WORD listed = Host.Events()[Since].DeviceId;
    const DWORD unplugged = GetTickCount();
    sim::UnplugPhone(phone);
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<HostEvent> events = Host.Events();
        return std::any_of(events.begin() + static_cast<std::ptrdiff_t>(Since), events.end(),
                           [&](const HostEvent& e) {
                               return e.What == HostEvent::Removed && e.DeviceId == listed;
                           });
    })) << Seen();
    EXPECT_LE(GetTickCount() - unplugged, DriverRequestLimit);
    sim::UnplugPhone(silent);
    ASSERT_TRUE(WaitUntil([&] { return sim::OpenFiles(silent, 0) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Cases, SilentNeighbour, ::testing::ValuesIn(SilentCases()),
                         [](const ::testing::TestParamInfo<SilentCase>& info) {
                             // The case's words run together, each capitalised.
                             std::string name;
                             bool wordStart = true;
                             for (const char* at = info.param.Name; *at != '\0'; ++at) {
                                 if (!std::isalnum(static_cast<unsigned char>(*at))) {
                                     wordStart = true;
                                     continue;
                                 }
                                 name += wordStart ? static_cast<char>(std::toupper(
                                                         static_cast<unsigned char>(*at)))
                                                   : *at;
                                 wordStart = false;
                             }
                             return name;
                         });

// A machine that keeps changing cannot keep a slow phone from being listed: each change cuts
// the round that waits for its answers, until they have waited one limit over the cuts; the
// next round then runs to its end.
TEST_F(Convergence, AFlappingPhoneDoesNotStarveASlowOne) {
    ExpectLog(NoConfigurationLine);
    ExpectLog(NameWithoutObexLine);  // the flapping phone read while its interfaces go
    Start();
    sim::PhoneSpec slow = FullPhone(0x0601);
    for (sim::InterfaceSpec& entry : slow.Interfaces) {
        entry.DeviceName = u"Slow Phone";
        // Longer than any gap between two changes below, within the limit.
        entry.Answers[IOCTL_USBPHONE_GET_SERVICE_NAME] = sim::Answer::After(DriverRequestLimit - 500);
    }
    sim::PlugPhone(AllAtOnce(slow));
    const auto slowListed = [&] {
        const std::vector<HostEvent> events = Host.Events();
        return std::any_of(events.begin(), events.end(), [&](const HostEvent& e) {
            return e.What == HostEvent::Arrived && e.Name == "Slow Phone" &&
                   Object->Media->CheckService(e.DeviceId, 3) == S_OK;
        });
    };
    const sim::PhoneSpec flapping = AllAtOnce(FullPhone(0x0602));
    const auto limit = std::chrono::steady_clock::now() + media_test::WaitLimit;
    while (!slowListed() && std::chrono::steady_clock::now() < limit) {
        sim::UnplugPhone(sim::PlugPhone(flapping));
    }
    EXPECT_TRUE(slowListed()) << Seen();
}

// ---- no service on another service's interface --------------------------------------------

// While a main interface's service name is outstanding, a path that another interface takes
// only for want of it stays empty: the host never opens one service on another service's
// interface meanwhile (a stream opened so would talk to the wrong function for its whole
// life), and once the answer comes the service opens its own interface.
TEST_F(Convergence, AnOutstandingAnswerLendsItsServiceToNoOtherInterface) {
    struct Case {
        const char* Name;
        std::size_t Silent;  // its service name fails until the driver is mended
        DWORD Service;
        std::size_t StandIn;  // the interface that would take the service meanwhile
    };
    ExpectLog(NoConfigurationLine);
    ExpectLog(NameWithoutObexLine);  // while the OBEX interface has not answered
    ExpectLog(NoServiceLine());
    Start();
    WORD product = 0x0310;
    const std::vector<Case> cases = {
        {"OBEX outstanding, the suite's own service after it", 0, 2, 3},
        {"sync outstanding, an unnamed interface after it", 1, 3, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Since = Host.Events().size();
        sim::PhoneSpec layout = AllAtOnce(Phone(++product,
                                                {PhoneInterface(Main, 0, u"OBEX File Transfer"),
                                                 PhoneInterface(Main, 1, u"SYNCML-SYNC"),
                                                 PhoneInterface(Main, 2, std::nullopt, 0),
                                                 PhoneInterface(Main, 3, u"Kelvaro Services")}));
        layout.Interfaces[c.Silent].Answers[IOCTL_USBPHONE_GET_SERVICE_NAME] =
            sim::Answer::Fail(ERROR_GEN_FAILURE);
        const int passes = Media->Counted(&CDiscoveryMedia::Passes);
        const sim::PhoneId phone = sim::PlugPhone(layout);
        // The failing request brings retry passes; the second one surely saw the whole phone.
        ASSERT_TRUE(Media->WaitFor(&CDiscoveryMedia::Passes, passes + 2));
        IDataStreamMM* stream = nullptr;
        if (Host.Events().size() > Since) {  // listed meanwhile: without the service
            const WORD id = Host.Events()[Since].DeviceId;
            EXPECT_EQ(Object->Media->OpenStream(id, c.Service, &stream), MM_E_NO_SERVICE);
            EXPECT_EQ(sim::OpenFiles(phone, c.StandIn), 0u)
                << "the service opened another service's interface";
            if (stream) {
                stream->Close();
                stream->Release();
                stream = nullptr;
            }
        }
        sim::SetRequestAnswer(phone, c.Silent, IOCTL_USBPHONE_GET_SERVICE_NAME,
                              sim::Answer::AtOnce());
        ASSERT_TRUE(WaitUntil([&] { return Host.Events().size() > Since; }));
        const WORD id = Host.Events()[Since].DeviceId;
        ASSERT_TRUE(WaitUntil([&] { return Object->Media->CheckService(id, c.Service) == S_OK; }))
            << Seen();
        ASSERT_EQ(Object->Media->OpenStream(id, c.Service, &stream), S_OK);
        EXPECT_EQ(sim::OpenFiles(phone, c.Silent), 1u);
        EXPECT_EQ(sim::OpenFiles(phone, c.StandIn), 0u);
        stream->Close();
        stream->Release();
        ASSERT_TRUE(UnplugAndWaitRemoved(phone));
    }
}

// A phone whose OBEX file transfer, sync, an unnamed and the suite's own function start in
// `order`, one right after the other.
sim::PhoneSpec StandInPhone(WORD product, std::vector<std::size_t> order) {
    sim::PhoneSpec layout = Phone(product, {PhoneInterface(Main, 0, u"OBEX File Transfer"),
                                            PhoneInterface(Main, 1, u"SYNCML-SYNC"),
                                            PhoneInterface(Main, 2, std::nullopt, 0),
                                            PhoneInterface(Main, 3, u"Kelvaro Services")});
    layout.Start = sim::PhoneStart::OneByOne(0, std::move(order));
    return layout;
}

// Whether the host opens `service` on interface `index` of `phone`: the stream opens, and
// that interface is the one it holds. The stream is closed again.
::testing::AssertionResult OpensOn(IDataStreamMM* stream, HRESULT opened, sim::PhoneId phone,
                                   std::size_t index) {
    if (opened != S_OK || stream == nullptr) {
        return ::testing::AssertionFailure() << "the open failed: " << std::hex << opened;
    }
    const std::size_t files = sim::OpenFiles(phone, index);
    stream->Close();
    stream->Release();
    if (files != 1) return ::testing::AssertionFailure() << "opened another interface";
    return ::testing::AssertionSuccess();
}

// A function that has not started yet is known to discovery only by its node: a path that
// another interface takes for want of it stays empty while it starts, so the host never
// opens its service on another function; once it started, its service comes on its own
// interface, as an arrival or a change of the same device. On a clock a thousand times
// slow, so that the function's wait (one request limit) does not run out while it is held.
TEST_F(Convergence, AFunctionNotStartedYetLendsItsServiceToNoOtherInterface) {
    struct Case {
        const char* Name;
        std::vector<std::size_t> Order;  // the last start is held
        std::vector<DWORD> Services;     // those of the held function
        std::size_t StandIn;             // the interface that would take them meanwhile
    };
    ExpectLog(NoConfigurationLine);
    ExpectLog(NameWithoutObexLine);  // while the OBEX function has not started
    ExpectLog(NoServiceLine());
    winapi::SetTimeScale(1000.0);
    Start();
    WORD product = 0x0320;
    const std::vector<Case> cases = {
        {"OBEX held, the suite's own function started first", {3, 1, 2, 0}, {1, 2}, 3},
        {"sync held, an unnamed function started before it", {3, 0, 2, 1}, {3}, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Since = Host.Events().size();
        const std::size_t held = c.Order.back();
        sim::HoldCalls(sim::Call::InterfaceStart);
        const sim::PhoneId phone = sim::BeginPlugPhone(StandInPhone(++product, c.Order));
        sim::PassCalls(sim::Call::InterfaceStart, 3);
        ASSERT_TRUE(sim::WaitHeldCalls(sim::Call::InterfaceStart, 1, 10000));
        // Every started interface answered (the unnamed one twice: name and flag, each with
        // its own file), and a pass that filed those answers ended.
        ASSERT_TRUE(WaitUntil([&] {
            for (std::size_t index : c.Order) {
                if (index == held) continue;
                if (sim::InterfaceOpens(phone, index) < (index == 2 ? 2u : 1u) ||
                    sim::OpenFiles(phone, index) != 0) {
                    return false;
                }
            }
            return true;
        }));
        const int passes = Media->Counted(&CDiscoveryMedia::Passes);
        RequestPass();
        ASSERT_TRUE(Media->WaitFor(&CDiscoveryMedia::Passes, passes + 1));
        if (Host.Events().size() > Since) {  // listed meanwhile: without the held services
            const WORD id = Host.Events()[Since].DeviceId;
            const std::optional<DEVICE_DESCRIPTION> shown = Media->DescriptionOf(id);
            ASSERT_TRUE(shown.has_value());
            const std::string standIn = sim::InterfacePath(phone, c.StandIn);
            for (const std::string* path :
                 {&shown->ObexPath, &shown->SecondObexPath, &shown->SyncPath, &shown->DmPath,
                  &shown->Service0Path}) {
                EXPECT_NE(*path, standIn) << "a service was filed on the stand-in";
            }
            for (DWORD service : c.Services) {
                SCOPED_TRACE("service " + std::to_string(service));
                // Service 1 needs no path of its own to be offered; it opens the OBEX path.
                if (service != 1) {
                    EXPECT_EQ(Object->Media->CheckService(id, service), MM_E_NO_SERVICE);
                }
                IDataStreamMM* stream = nullptr;
                EXPECT_EQ(Object->Media->OpenStream(id, service, &stream), MM_E_NO_SERVICE);
                EXPECT_EQ(sim::OpenFiles(phone, c.StandIn), 0u)
                    << "the service opened another function's interface";
                if (stream) {
                    stream->Close();
                    stream->Release();
                }
            }
        }
        sim::ReleaseCalls(sim::Call::InterfaceStart);
        ASSERT_TRUE(sim::WaitStarted(phone, 10000));
        ASSERT_TRUE(WaitUntil([&] { return Host.Events().size() > Since; }));
        const WORD id = Host.Events()[Since].DeviceId;
        for (DWORD service : c.Services) {
            SCOPED_TRACE("service " + std::to_string(service));
            ASSERT_TRUE(
                WaitUntil([&] { return Object->Media->CheckService(id, service) == S_OK; }))
                << Seen();
            IDataStreamMM* stream = nullptr;
            const HRESULT opened = Object->Media->OpenStream(id, service, &stream);
            EXPECT_EQ(sim::OpenFiles(phone, c.StandIn), 0u);
            EXPECT_TRUE(OpensOn(stream, opened, phone, held));
        }
        // One device throughout: its arrival, then only changes.
        for (std::size_t i = Since; i < Host.Events().size(); ++i) {
            EXPECT_EQ(Host.Events()[i].What, i == Since ? HostEvent::Arrived : HostEvent::Changed);
            EXPECT_EQ(Host.Events()[i].DeviceId, id);
        }
        ASSERT_TRUE(UnplugAndWaitRemoved(phone));
    }
}

// A function whose start failed keeps no path off another interface for good: one request
// limit after the phone's last interface joined, the suite's own service takes the OBEX path,
// within the bound discovery states.
TEST_F(Convergence, AFunctionThatFailedToStartLendsItsPathWithinTheBound) {
    ExpectLog(NoConfigurationLine);
    ExpectLog(NameWithoutObexLine);
    Start();
    constexpr DWORD Bound = 3 * DriverRequestLimit + RetryCapMs;
    sim::FailCalls(sim::Call::InterfaceStart, ERROR_GEN_FAILURE, 3, 1);  // OBEX's, the last
    const sim::PhoneId phone = sim::PlugPhone(StandInPhone(0x0330, {3, 1, 2, 0}));
    const DWORD quiet = GetTickCount();
    ASSERT_TRUE(WaitUntil([&] { return Host.Events().size() > Since; }));
    const WORD id = Host.Events()[Since].DeviceId;
    ASSERT_TRUE(WaitUntil([&] {
        return Object->Media->CheckService(id, 2) == S_OK &&
               Object->Media->CheckService(id, 3) == S_OK;
    })) << Seen();
    EXPECT_LE(GetTickCount() - quiet, Bound) << Seen();
    IDataStreamMM* stream = nullptr;
    HRESULT opened = Object->Media->OpenStream(id, 2, &stream);
    EXPECT_TRUE(OpensOn(stream, opened, phone, 3));
    stream = nullptr;
    opened = Object->Media->OpenStream(id, 3, &stream);
    EXPECT_TRUE(OpensOn(stream, opened, phone, 1));
    EXPECT_EQ(Host.Events().size(), Since + 1) << Seen();  // listed once, whole
}

// A function that another driver serves (its node of another setup class than the phone's
// started functions, a modem here) never gets an interface of the phone driver, and claims
// nothing: the suite's own service takes the OBEX path at once. A node with no class yet
// (its driver not installed) may still be the OBEX function, and holds the path back. On a
// clock a thousand times slow, so that the functions' wait never runs out here.
TEST_F(Convergence, AFunctionOfAnotherDriverHoldsNoPathBack) {
    constexpr GUID ModemClass = {
        0x4D36E96D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    const struct {
        const char* Name;
        std::optional<GUID> FunctionClass;
        bool Filed;  // the suite's own service on the OBEX path at once
    } cases[] = {{"a modem function", ModemClass, true},
                 {"a function whose driver is not installed", std::nullopt, false}};
    ExpectLog(NoConfigurationLine);
    ExpectLog(NameWithoutObexLine);
    winapi::SetTimeScale(1000.0);
    Start();
    WORD product = 0x0350;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Since = Host.Events().size();
        sim::PhoneSpec layout = StandInPhone(++product, {3, 1, 2});  // MI_00 never starts
        layout.Interfaces[0].FunctionClass = c.FunctionClass;
        const sim::PhoneId phone = sim::BeginPlugPhone(layout);
        ASSERT_TRUE(sim::WaitStarted(phone, 10000));
        if (c.Filed) {
            ASSERT_TRUE(WaitUntil([&] {
                const auto events = Host.Events();
                return events.size() > Since &&
                       Object->Media->CheckService(events[Since].DeviceId, 2) == S_OK;
            })) << Seen();
            const WORD id = Host.Events()[Since].DeviceId;
            IDataStreamMM* stream = nullptr;
            const HRESULT opened = Object->Media->OpenStream(id, 2, &stream);
            EXPECT_TRUE(OpensOn(stream, opened, phone, 3));
        } else {
            ASSERT_TRUE(WaitUntil([&] {
                return sim::InterfaceOpens(phone, 3) >= 1 && sim::OpenFiles(phone, 3) == 0;
            }));
            const int passes = Media->Counted(&CDiscoveryMedia::Passes);
            RequestPass();
            ASSERT_TRUE(Media->WaitFor(&CDiscoveryMedia::Passes, passes + 1));
            // Not listed: its name has no OBEX interface to go through yet.
            EXPECT_EQ(Host.Events().size(), Since) << Seen();
        }
        sim::UnplugPhone(phone);
        ASSERT_TRUE(WaitUntil([&] {
            const auto events = Host.Events();
            return events.size() == Since || events.back().What == HostEvent::Removed;
        }));
    }
}

// The phone leaves while a function is held before its start: nothing was shown on another
// function's interface, the phone's record goes, and the phone plugged again is whole.
TEST_F(Convergence, APhoneUnpluggedWhileAFunctionIsHeldLeavesNothingShown) {
    ExpectLog(NoConfigurationLine);
    ExpectLog(NameWithoutObexLine);
    winapi::SetTimeScale(1000.0);
    Start();
    const sim::PhoneSpec layout = StandInPhone(0x0340, {3, 1, 2, 0});
    sim::HoldCalls(sim::Call::InterfaceStart);
    const sim::PhoneId phone = sim::BeginPlugPhone(layout);
    sim::PassCalls(sim::Call::InterfaceStart, 3);
    ASSERT_TRUE(sim::WaitHeldCalls(sim::Call::InterfaceStart, 1, 10000));
    ASSERT_TRUE(WaitUntil([&] {
        return sim::InterfaceOpens(phone, 3) >= 1 && sim::OpenFiles(phone, 3) == 0;
    }));
    const int passes = Media->Counted(&CDiscoveryMedia::Passes);
    sim::UnplugPhone(phone);
    sim::ReleaseCalls(sim::Call::InterfaceStart);
    ASSERT_TRUE(sim::WaitStarted(phone, 10000));
    ASSERT_TRUE(Media->WaitFor(&CDiscoveryMedia::Passes, passes + 1));
    EXPECT_TRUE(Host.Events().empty()) << Seen();
    const sim::PhoneId again = sim::PlugPhone(layout);
    ASSERT_TRUE(WaitUntil([&] { return Host.Events().size() > Since; }));
    const WORD id = Host.Events()[Since].DeviceId;
    ASSERT_TRUE(WaitUntil([&] { return Object->Media->CheckService(id, 3) == S_OK; })) << Seen();
    IDataStreamMM* stream = nullptr;
    const HRESULT opened = Object->Media->OpenStream(id, 2, &stream);
    EXPECT_TRUE(OpensOn(stream, opened, again, 0));
}

// ---- convergence over many machines ----------------------------------------------------------

// Random start orders and gaps, preparation answers, answer delays and one failure each:
// every phone ends in its whole picture, within the bound that discovery states, counted on
// the machine's clock from the last start (or the mend of the failure).
TEST_F(Convergence, RandomMachinesEndInTheTruePictureWithinTheBound) {
    ExpectLog(NoConfigurationLine);
    ExpectLog(NameWithoutObexLine);
    winapi::SetTimeScale(0.05);
    Start();
    constexpr DWORD Bound = 3 * DriverRequestLimit + RetryCapMs + RejectedPreparationPauseMs;
    constexpr unsigned Seeds = 40;
    WORD product = 0x0400;
    for (unsigned seed = 1; seed <= Seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        Since = Host.Events().size();
        sim::PhoneSpec layout = FullPhone(++product);
        std::vector<std::size_t> order = {0, 1, 2, 3, 4, 5};
        std::shuffle(order.begin(), order.end(), random);
        const bool together = random() % 5 == 0;
        const DWORD gap = 20 + random() % 150;
        const unsigned preparation = random() % 4;
        if (preparation == 1) layout.Preparation = sim::Answer::After(random() % 800);
        if (preparation == 2) layout.Preparation = sim::Answer::Unsupported();
        if (preparation == 3) layout.Preparation = sim::Answer::WhenStarted();
        for (sim::InterfaceSpec& entry : layout.Interfaces) {
            for (DWORD code : {DWORD{IOCTL_USBPHONE_GET_SERVICE_NAME},
                               DWORD{IOCTL_USBPHONE_GET_DEVICE_INFO}}) {
                if (random() % 3 == 0) entry.Answers[code] = sim::Answer::After(random() % 300);
            }
        }
        // One request of a main interface fails or answers just after its limit, once.
        const std::size_t failing = random() % 4;
        const DWORD code = failing == 0 && random() % 2 ? IOCTL_USBPHONE_GET_DEVICE_INFO
                                                        : IOCTL_USBPHONE_GET_SERVICE_NAME;
        layout.Interfaces[failing].Answers[code] =
            (random() % 2 ? sim::Answer::Fail(ERROR_GEN_FAILURE) : sim::Answer::WhenCancelled())
                .Next(1);
        const sim::PhoneId phone = PlugStaggered(layout, together ? std::vector<std::size_t>{}
                                                                  : order, gap);
        const DWORD quiet = GetTickCount();  // the last start
        ASSERT_TRUE(WaitUntil([&] { return Shows(Picture{}); }))
            << "order " << order[0] << order[1] << order[2] << order[3] << order[4] << order[5]
            << " together " << together << " gap " << gap << ": " << Seen();
        const DWORD took = GetTickCount() - quiet;
        EXPECT_LE(took, Bound + (preparation == 1 ? 800u : 0u)) << Seen();
        ASSERT_TRUE(UnplugAndWaitRemoved(phone));
    }
}


// ---- arrivals followed before the reading ---------------------------------------------------

// `path` with its function number and the last field of its instance part made `number`.
std::string FunctionPath(std::string path, unsigned number) {
    char function[8];
    char field[8];
    std::snprintf(function, sizeof function, "mi_%02u#", number % 100);
    std::snprintf(field, sizeof field, "&%04u#", number % 10000);
    const std::size_t mi = path.find("mi_");
    path.replace(mi, 6, function);
    const std::size_t last = path.find('#', mi + 6);
    path.replace(path.rfind('&', last), 6, field);
    return path;
}

// An interface arrival or removal broadcast for `path`, narrow or in the wide record Wine
// hands a narrow window, sent to the media's window.
void Broadcast(WPARAM code, const std::string& path, bool wide = false) {
    constexpr std::size_t NameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
    std::vector<BYTE> block(NameOffset + (path.size() + 1) * (wide ? 2 : 1), 0);
    auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(block.data());
    record->dbcc_size = static_cast<DWORD>(block.size());
    record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    record->dbcc_classguid = GUID_PHONE_INTERFACE;
    for (std::size_t i = 0; i < path.size(); ++i) {
        block[NameOffset + (wide ? 2 * i : i)] = static_cast<BYTE>(path[i]);
    }
    SendMessageA(FindWindowA("USBMM_56663E8C-10D0-42e4-BD2C-CFAB7B3130C9", nullptr),
                 WM_DEVICECHANGE, code, reinterpret_cast<LPARAM>(record));
}

// Arrival messages that the reading contradicts change nothing the host sees: the listed
// phone (an unnamed main interface among its own, whose filing any unknown interface would
// hold back) keeps its services and id, no change and no failure is told.
struct FalseArrivalCase {
    const char* Name;
    std::vector<std::pair<WPARAM, unsigned>> Messages;  // (code, function number)
    bool Capitals;
    bool Wide;
};

TEST_F(Convergence, ArrivalsThatTheReadingContradictsChangeNothing) {
    ExpectLog(NoConfigurationLine);
    const FalseArrivalCase cases[] = {
        {"a function that never enumerates", {{DBT_DEVICEARRIVAL, 7}}, false, false},
        {"the same in Wine's wide record", {{DBT_DEVICEARRIVAL, 7}}, false, true},
        {"a known interface again, in capitals", {{DBT_DEVICEARRIVAL, 1}}, true, false},
        {"a function that arrived and left before the pass",
         {{DBT_DEVICEARRIVAL, 8}, {DBT_DEVICEREMOVECOMPLETE, 8}},
         false,
         false},
    };
    Start();
    const sim::PhoneId phone = PlugStaggered(FullPhone(0x0305), {}, 0);
    ASSERT_TRUE(WaitUntil([&] { return Shows(Picture{}); })) << Seen();
    // The plug's settle scan: nothing of the plug is still to be told after it.
    ASSERT_TRUE(Media->WaitFor(&CDiscoveryMedia::Scans, 1));
    for (const FalseArrivalCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::size_t events = Host.Events().size();
        const int passes = Media->Counted(&CDiscoveryMedia::Passes);
        for (const auto& [code, number] : c.Messages) {
            std::string path = FunctionPath(sim::InterfacePath(phone, 0), number);
            if (c.Capitals) path = UpperCased(path);
            Broadcast(code, path, c.Wide);
        }
        ASSERT_TRUE(Media->WaitFor(&CDiscoveryMedia::Passes, passes + 1));
        EXPECT_EQ(Host.Events().size(), events) << Seen();
        EXPECT_TRUE(Shows(Picture{})) << Seen();
    }
}

// A function that starts after the phone was listed joins it whatever its first requests do
// (the pass it brings probes it before reading the sets): one id, the whole phone in the end.
struct LateFunctionCase {
    const char* Name;
    std::function<void(sim::PhoneId)> Fault;  // set on the late function (index 2) first
    Picture Ends;
};

TEST_F(Convergence, ALateFunctionThatStumblesEndsInTheTruePicture) {
    ExpectLog(NoConfigurationLine);
    const LateFunctionCase cases[] = {
        {"its open fails once",
         [](sim::PhoneId phone) { sim::SetOpenError(phone, 2, ERROR_ACCESS_DENIED, 1); },
         Picture{}},
        {"its service name fails once",
         [](sim::PhoneId phone) {
             sim::SetRequestAnswer(phone, 2, IOCTL_USBPHONE_GET_SERVICE_NAME,
                                   sim::Answer::Fail(ERROR_GEN_FAILURE).Next(1));
         },
         Picture{}},
        {"its service name answers after its limit once",
         [](sim::PhoneId phone) {
             sim::SetRequestAnswer(phone, 2, IOCTL_USBPHONE_GET_SERVICE_NAME,
                                   sim::Answer::WhenCancelled().Next(1));
         },
         Picture{}},
        {"it never starts, and its arrival is told all the same",
         [](sim::PhoneId phone) {
             sim::FailCalls(sim::Call::InterfaceStart, ERROR_GEN_FAILURE);
             Broadcast(DBT_DEVICEARRIVAL, FunctionPath(sim::InterfacePath(phone, 0), 2));
         },
         Picture{{4}}},
    };
    Start();
    WORD product = 0x0310;
    for (const LateFunctionCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Since = Host.Events().size();
        sim::PhoneSpec layout = FullPhone(product++);
        layout.Start = sim::PhoneStart::OneByOne(0, {0, 1, 3, 4, 5, 2});  // DM last
        sim::HoldCalls(sim::Call::InterfaceStart);
        const sim::PhoneId phone = sim::BeginPlugPhone(layout);
        sim::PassCalls(sim::Call::InterfaceStart, 5);
        ASSERT_TRUE(WaitUntil([&] { return Shows(Picture{{4}}); })) << Seen();
        c.Fault(phone);
        sim::ReleaseCalls(sim::Call::InterfaceStart);
        ASSERT_TRUE(sim::WaitStarted(phone, 10000));
        EXPECT_TRUE(WaitUntil([&] { return Shows(c.Ends); })) << Seen();
        sim::FailCalls(sim::Call::InterfaceStart, 0);
        const std::size_t shown = Host.Events().size();
        sim::UnplugPhone(phone);
        ASSERT_TRUE(Host.WaitForEvents(shown + 1));
        EXPECT_EQ(Host.Events().back().What, HostEvent::Removed);
    }
}

// The name, asked beside the service names as soon as an answer settles the OBEX path, comes
// through the interface the filing gives that path, whatever the order of the answers: each
// other interface reports another name.
TEST_F(Convergence, TheNameComesThroughTheInterfaceFiledAsObex) {
    ExpectLog(NoConfigurationLine);
    const auto face = [](unsigned number, std::optional<std::u16string> service, bool obex) {
        sim::InterfaceSpec layout = PhoneInterface(Main, number, std::move(service));
        if (!obex) layout.DeviceName = u"Not the OBEX interface";
        return layout;
    };
    const struct {
        const char* Name;
        std::vector<sim::InterfaceSpec> Interfaces;
        std::vector<DWORD> Missing;
    } cases[] = {
        {"OBEX first",
         {face(0, u"OBEX File Transfer", true), face(1, u"SYNCML-SYNC", false)},
         {0, 4, 5}},
        {"OBEX after a named interface",
         {face(0, u"SYNCML-SYNC", false), face(1, u"OBEX File Transfer", true)},
         {0, 4, 5}},
        {"OBEX after an unnamed one",
         {face(0, std::nullopt, false), face(1, u"OBEX File Transfer", true)},
         {0, 4, 5}},
        {"the suite's own service before OBEX",
         {face(0, u"Kelvaro Services", true), face(1, u"OBEX File Transfer", false)},
         {0, 3, 4, 5}},
        {"a second OBEX interface",
         {face(0, u"OBEX File Transfer", true), face(1, u"OBEX File Transfer", false)},
         {0, 3, 4, 5}},
    };
    Start();
    WORD product = 0x0320;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Since = Host.Events().size();
        Picture picture;
        picture.Missing = c.Missing;
        const sim::PhoneId phone = PlugStaggered(Phone(product++, c.Interfaces), {}, 0);
        EXPECT_TRUE(WaitUntil([&] { return Shows(picture); })) << Seen();
        const std::size_t shown = Host.Events().size();
        sim::UnplugPhone(phone);
        ASSERT_TRUE(Host.WaitForEvents(shown + 1));
    }
}

}  // namespace
}  // namespace discovery_test
