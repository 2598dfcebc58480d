// How a phone's interfaces are filed by the service names its driver reports, as one table:
// each row plugs one phone and compares the reported record's paths and services.
#include "tests/discovery/DiscoveryTestSupport.h"

namespace discovery_test {
namespace {

constexpr HRESULT NoService = static_cast<HRESULT>(0x80043607);
constexpr int None = -1;

// Interface index per path of the description; None: empty.
struct Filing {
    int Obex = None;
    int Sync = None;
    int Dm = None;
    int SyncClient = None;
    int Service0 = None;
    int SecondObex = None;
    int Service5 = None;
    int Service128 = None;
};

struct ProbeCase {
    const char* Name;
    std::vector<sim::InterfaceSpec> Interfaces;
    Filing Expected;
    bool IdentifiedByQuery;
    std::vector<DWORD> MissingServices;  // CheckService answers MM_E_NO_SERVICE
    // Driver answers set before plugging: interface index, request, answer.
    std::vector<std::tuple<std::size_t, DWORD, sim::Answer>> Answers = {};
};

const GUID& Main = GUID_PHONE_INTERFACE;
const GUID& Zero = GUID_PHONE_SERVICE0_INTERFACE;
const GUID& Five = GUID_PHONE_SERVICE5_INTERFACE;

std::vector<ProbeCase> Cases() {
    std::vector<ProbeCase> cases;
    cases.push_back({"two suite interfaces and one OBEX File Transfer",
                     {PhoneInterface(Main, 0, u"Kelvaro Services"),
                      PhoneInterface(Main, 1, u"OBEX File Transfer"),
                      PhoneInterface(Main, 2, u"Zentu OBEX Kelvaro Services"),
                      PhoneInterface(Main, 3, u"Kelvaro Services")},
                     [] {
                         Filing f;
                         f.Obex = 0;
                         f.SecondObex = 3;  // the last suite interface wins
                         return f;
                     }(),
                     false,
                     {0, 3, 4, 5}});
    cases.push_back({"a second SYNCML-SYNC is not filed",
                     {PhoneInterface(Main, 0, u"OBEX File Transfer"),
                      PhoneInterface(Main, 1, u"SYNCML-SYNC"),
                      PhoneInterface(Main, 2, u"SYNCML-SYNC"),
                      PhoneInterface(Main, 3, u"SYNCML-DM"),
                      PhoneInterface(Main, 4, u"SYNCML-SYNC-CLIENT-INIT"),
                      PhoneInterface(Main, 5, u"SyncML OBEX USB Client"),
                      PhoneInterface(Main, 6, u"syncml-sync"),
                      PhoneInterface(Main, 7, u"Unknown Service")},
                     [] {
                         Filing f;
                         f.Obex = 0;
                         f.Sync = 1;
                         f.Dm = 3;
                         f.SyncClient = 4;
                         return f;
                     }(),
                     false,
                     {0, 5}});
    cases.push_back({"unnamed interfaces are filed by their flag",
                     {PhoneInterface(Main, 0, std::nullopt, 0),
                      PhoneInterface(Main, 1, std::nullopt, 1),
                      PhoneInterface(Main, 2, std::nullopt, 0),
                      PhoneInterface(Main, 3, std::nullopt, 0), PhoneInterface(Zero, 4, std::nullopt),
                      PhoneInterface(Five, 5, std::nullopt)},
                     [] {
                         Filing f;
                         f.Sync = 0;        // flag 0: SyncPath while empty
                         f.Obex = 1;        // flag 1: ObexPath while empty
                         f.SecondObex = 2;  // then SecondObexPath; the fourth goes nowhere
                         f.Service0 = 4;    // the last main interface was unnamed
                         f.Service5 = 5;
                         return f;
                     }(),
                     true,
                     {4}});
    cases.push_back({"an all-named phone has service 128, not service 0",
                     {PhoneInterface(Main, 0, u"OBEX File Transfer"),
                      PhoneInterface(Main, 1, u"SYNCML-SYNC"), PhoneInterface(Zero, 2, std::nullopt),
                      PhoneInterface(Five, 3, std::nullopt)},
                     [] {
                         Filing f;
                         f.Obex = 0;
                         f.Sync = 1;
                         f.Service128 = 2;
                         f.Service5 = 3;
                         return f;
                     }(),
                     false,
                     {0, 4}});
    cases.push_back({"an unnamed interface after a named one leaves the query flag set",
                     {PhoneInterface(Main, 0, u"OBEX File Transfer"),
                      PhoneInterface(Main, 1, std::nullopt, 0), PhoneInterface(Zero, 2, std::nullopt)},
                     [] {
                         Filing f;
                         f.Obex = 0;
                         f.Sync = 1;
                         f.Service0 = 2;
                         return f;
                     }(),
                     true,
                     {4, 5}});
    cases.push_back({"a rejected preparation still lets the phone be probed",
                     {PhoneInterface(Main, 0, u"OBEX File Transfer"),
                      PhoneInterface(Main, 1, u"SYNCML-DM")},
                     [] {
                         Filing f;
                         f.Obex = 0;
                         f.Dm = 1;
                         return f;
                     }(),
                     false,
                     {0, 3, 5},
                     {{0, IOCTL_USBPHONE_REGISTER_EVENT, sim::Answer::Fail(ERROR_NOT_SUPPORTED)}}});
    cases.push_back({"a service name that never comes files nothing",
                     {PhoneInterface(Main, 0, u"OBEX File Transfer"),
                      PhoneInterface(Main, 1, u"SYNCML-SYNC"), PhoneInterface(Main, 2, u"SYNCML-DM")},
                     [] {
                         Filing f;
                         f.Obex = 0;
                         f.Dm = 2;
                         return f;
                     }(),
                     false,
                     {0, 3, 5},
                     {{1, IOCTL_USBPHONE_GET_SERVICE_NAME, sim::Answer::Never()}}});
    cases.push_back({"a failed service-name request is not taken for an unnamed interface",
                     {PhoneInterface(Main, 0, u"OBEX File Transfer"),
                      PhoneInterface(Main, 1, std::nullopt, 0), PhoneInterface(Zero, 2, std::nullopt)},
                     [] {
                         Filing f;
                         f.Obex = 0;
                         f.Service128 = 2;
                         return f;
                     }(),
                     false,
                     {0, 3, 4, 5},
                     {{1, IOCTL_USBPHONE_GET_SERVICE_NAME,
                       sim::Answer::FailAfter(10, ERROR_GEN_FAILURE)}}});
    cases.push_back({"a service-name request refused at once files nothing",
                     {PhoneInterface(Main, 0, u"OBEX File Transfer"),
                      PhoneInterface(Main, 1, std::nullopt, 0)},
                     [] {
                         Filing f;
                         f.Obex = 0;
                         return f;
                     }(),
                     false,
                     {0, 3, 4, 5},
                     {{1, IOCTL_USBPHONE_GET_SERVICE_NAME, sim::Answer::Fail(ERROR_GEN_FAILURE)}}});
    return cases;
}

using Probing = DiscoveryTest;

TEST_F(Probing, InterfacesAreFiledByTheirServiceNames) {
    ExpectLog(NoConfigurationLine);
    Start();
    WORD product = 0x0100;
    std::size_t reported = 0;
    for (const ProbeCase& entry : Cases()) {
        SCOPED_TRACE(entry.Name);
        sim::PhoneSpec layout = Phone(++product, entry.Interfaces);
        for (const auto& [index, code, answer] : entry.Answers) {
            layout.Interfaces[index].Answers[code] = answer;
        }
        // Each case is read from its one arrival: about filing, not the start.
        const sim::PhoneId phone = sim::PlugPhone(AllAtOnce(layout));
        const std::vector<HostEvent> events = EventsFrom(reported, 1);
        ASSERT_EQ(events.size(), 1u);
        ASSERT_EQ(events[0].What, HostEvent::Arrived);
        const WORD id = events[0].DeviceId;
        ++reported;

        const std::optional<DEVICE_DESCRIPTION> description = Media->DescriptionOf(id);
        ASSERT_TRUE(description.has_value());
        auto path = [&](int index) {
            return index == None ? std::string() : sim::InterfacePath(phone, index);
        };
        EXPECT_EQ(description->ObexPath, path(entry.Expected.Obex));
        EXPECT_EQ(description->SyncPath, path(entry.Expected.Sync));
        EXPECT_EQ(description->DmPath, path(entry.Expected.Dm));
        EXPECT_EQ(description->SyncClientPath, path(entry.Expected.SyncClient));
        EXPECT_EQ(description->Service0Path, path(entry.Expected.Service0));
        EXPECT_EQ(description->SecondObexPath, path(entry.Expected.SecondObex));
        EXPECT_EQ(description->Service5Path, path(entry.Expected.Service5));
        EXPECT_EQ(description->Service128Path, path(entry.Expected.Service128));
        EXPECT_EQ(description->IdentifiedByQuery, entry.IdentifiedByQuery);
        EXPECT_TRUE(description->Prepared);
        EXPECT_EQ(description->Key, "VID_1234&PID_" + [&] {
            char text[8];
            std::snprintf(text, sizeof text, "%04X&", product);
            return std::string(text);
        }());

        for (DWORD service : {0u, 1u, 2u, 3u, 4u, 5u, 128u}) {
            const bool missing = std::find(entry.MissingServices.begin(),
                                           entry.MissingServices.end(),
                                           service) != entry.MissingServices.end();
            EXPECT_EQ(Object->Media->CheckService(id, service), missing ? NoService : S_OK)
                << "service " << service;
        }
        // A request that fails or never answers is asked again while the phone stays; any
        // other request is over.
        const bool askedAgain = std::any_of(entry.Answers.begin(), entry.Answers.end(),
                                            [](const auto& answer) {
                                                const sim::Answer& given = std::get<2>(answer);
                                                return given.What == sim::Answer::Kind::Never ||
                                                       given.What == sim::Answer::Kind::Fail ||
                                                       given.Error != 0;
                                            });
        for (std::size_t i = 0; i < layout.Interfaces.size() && !askedAgain; ++i) {
            EXPECT_EQ(sim::PendingRequests(phone, i, sim::RequestKind::Control), 0u) << i;
        }
    }
}

}  // namespace
}  // namespace discovery_test
