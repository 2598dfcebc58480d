// The server-mode tests' fixture: the USB media on the simulated machine, phones with and
// without a client-initiated interface, and a host sink that records IncomingConnection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/discovery/DiscoveryTestSupport.h"
#include "tests/server/ServerSink.h"
#include "tests/streams/StreamTestSupport.h"

namespace server_test {

using discovery_test::PhoneInterface;
using media_test::HostEvent;
using stream_test::Bytes;
using stream_test::Obex;
using stream_test::StreamHost;

constexpr HRESULT NoService = static_cast<HRESULT>(0x80043607);
constexpr HRESULT InvalidArg = static_cast<HRESULT>(0x80043002);
constexpr HRESULT NotInitialized = static_cast<HRESULT>(0x80043601);
constexpr HRESULT OpenFailed = static_cast<HRESULT>(0x80043605);
constexpr HRESULT WriteFailed = static_cast<HRESULT>(0x8004360A);

// Interfaces of a server phone, by index.
enum : std::size_t { ObexIndex, SyncIndex, ClientIndex };

// A phone whose third interface is the client-initiated SyncML channel (either of its two
// service names), or one without that interface.
inline sim::PhoneSpec ServerPhone(WORD product, bool withClient = true,
                                  const char16_t* clientName = u"SYNCML-SYNC-CLIENT-INIT") {
    std::vector<sim::InterfaceSpec> interfaces = {
        PhoneInterface(GUID_PHONE_INTERFACE, 0, u"OBEX File Transfer"),
        PhoneInterface(GUID_PHONE_INTERFACE, 1, u"SYNCML-SYNC")};
    if (withClient) interfaces.push_back(PhoneInterface(GUID_PHONE_INTERFACE, 2, clientName));
    sim::PhoneSpec layout = discovery_test::Phone(product, std::move(interfaces));
    // Server mode needs the client interface listed with the arrival: all at once.
    layout.Start = sim::PhoneStart::AllAtOnce();
    return layout;
}

// The USB media, with a way to drop a record from its list while the phone stays plugged.
class CServerMedia : public discovery_test::CDiscoveryMedia {
public:
    void Forget(WORD deviceId) {
        DEVICE_DESCRIPTION description;
        {
            CAutoLock lock(&ListLock);
            CDevice* device = FindDeviceById(deviceId);
            if (device == nullptr) return;
            device->GetDescription(description);
        }
        (void)RemoveDevice(description);
    }
};

// A clean machine with a fast clock, the media as the host gets it, and nothing left
// behind: every device file closed and every handle given back once the module's threads
// have left (a stream released on its own reader thread goes when that thread ends).
class ServerTest : public media_test::MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        winapi::SetTimeScale(0.01);
        ExpectLog(discovery_test::NoConfigurationLine);  // the settle delay after a plug
        Media = new CServerMedia();
        Object = std::make_unique<media_test::MediaObject>(Media);
        Server = Object->Server;
    }
    void TearDown() override {
        // A test may have let go of the media itself.
        if (Object && Media->IsRunning()) {
            EXPECT_EQ(Object->Media->Uninitialize(), S_OK);
        }
        Object.reset();
        // A stream's last thread frees it: the media fixture's check waits for it.
        MediaTest::TearDown();
    }

    void Start() {
        ASSERT_EQ(Object->Media->Initialize(&Host), S_OK);
        ASSERT_TRUE(Media->WaitFor(&discovery_test::CDiscoveryMedia::Passes, 1));
    }
    // Plugs `layout` and waits until it is reported; its device id.
    WORD Plug(const sim::PhoneSpec& layout, sim::PhoneId* phone = nullptr) {
        const std::size_t before = Host.Events().size();
        const sim::PhoneId plugged = sim::PlugPhone(layout);
        if (phone != nullptr) *phone = plugged;
        EXPECT_TRUE(Host.WaitForEvents(before + 1));
        const std::vector<HostEvent> events = Host.Events();
        return events.size() > before ? events[before].DeviceId : 0;
    }
    // Unplugs and waits until the removal is reported.
    void Unplug(sim::PhoneId phone) {
        const std::size_t before = Host.Events().size();
        sim::UnplugPhone(phone);
        EXPECT_TRUE(Host.WaitForEvents(before + 1));
    }
    bool WaitListening(sim::PhoneId phone) {
        return sim::WaitPendingRequests(phone, ClientIndex, sim::RequestKind::Read, 1, 10000);
    }
    template <class Condition>
    static bool WaitUntil(Condition done) {
        const auto limit = std::chrono::steady_clock::now() + WaitLimit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    media_test::RecordingHost Host;
    CServerMedia* Media = nullptr;
    std::unique_ptr<media_test::MediaObject> Object;
    IServerModeMM* Server = nullptr;
    // The host's sinks outlive the media's stop in TearDown.
    ServerSink Sink;
    ServerSink PlainSink{ServerSink::Habit::Plain, host_fake::Offers::UnknownOnly};
};

}  // namespace server_test
