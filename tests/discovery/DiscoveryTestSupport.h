// The discovery tests' fixture: a clean simulated machine with a fast clock, a media whose
// enumeration passes and hardware scans can be counted, and builders for phones and
// configured devices.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/DeviceDescription.h"
#include "module/AutoLock.h"
#include "platform/PhoneDriver.h"
#include "platform/TavTools.h"
#include "tests/media/MediaTestSupport.h"

namespace discovery_test {

using media_test::HostEvent;
using media_test::MediaObject;
using media_test::RecordingHost;

// The log line of a hardware scan that finds no configuration.
inline const std::string NoConfigurationLine = "hr=0x80004005 detail=0";

// The USB media as the host gets it, with its passes and scans counted and its records
// readable under the list's lock.
class CDiscoveryMedia : public CCoMediaMM {
public:
    ~CDiscoveryMedia() override {
        // Stop here, while this part's overrides are still what the monitor calls.
        if (IsRunning()) (void)Stop();
        WaitForExitingMonitor();
    }
    void EnumerateDevices() override {
        CMediaImpl::EnumerateDevices();
        Count(Passes);
    }
    void OnWaitTimeout() override {
        CMediaImpl::OnWaitTimeout();
        Count(Scans);
    }

    // Waits until `counter` reaches `value` (real time); false after the limit.
    bool WaitFor(int CDiscoveryMedia::*counter, int value) {
        std::unique_lock<std::mutex> lock(Mutex);
        return Changed.wait_for(lock, media_test::WaitLimit,
                                [&] { return this->*counter >= value; });
    }
    int Counted(int CDiscoveryMedia::*counter) {
        std::lock_guard<std::mutex> lock(Mutex);
        return this->*counter;
    }
    // The listed record's description; none when no record has that number.
    std::optional<DEVICE_DESCRIPTION> DescriptionOf(DWORD deviceId) {
        CAutoLock lock(&ListLock);
        CDevice* device = FindDeviceById(deviceId);
        if (device == nullptr) return std::nullopt;
        DEVICE_DESCRIPTION description;
        device->GetDescription(description);
        return description;
    }

    // The settle delay: 5000 while armed, INFINITE otherwise (a pending retry may shorten
    // the monitor's wait meanwhile).
    DWORD SettleDelay() const { return SettleArmed ? 5000 : INFINITE; }

    int Passes = 0;
    int Scans = 0;

private:
    void Count(int& counter) {
        std::lock_guard<std::mutex> lock(Mutex);
        ++counter;
        Changed.notify_all();
    }
    std::mutex Mutex;
    std::condition_variable Changed;
};

// One interface of a phone: its class, number, service name (none: unnamed), flag and the
// device name the driver reports through it.
inline sim::InterfaceSpec PhoneInterface(const GUID& interfaceClass, unsigned number,
                                         std::optional<std::u16string> service,
                                         DWORD flag = 0) {
    sim::InterfaceSpec layout;
    layout.InterfaceClass = interfaceClass;
    layout.InterfaceNumber = number;
    layout.ServiceName = std::move(service);
    layout.InterfaceFlag = flag;
    layout.DeviceName = u"Zentu Phone";
    return layout;
}

inline sim::PhoneSpec Phone(WORD product, std::vector<sim::InterfaceSpec> interfaces) {
    sim::PhoneSpec phone;
    phone.Vendor = 0x1234;
    phone.Product = product;
    phone.ParentInstance = "5&ABC&0&" + std::to_string(product);
    phone.ParentIdPrefix = "6&1A2B3C4D&" + std::to_string(product);
    phone.Interfaces = std::move(interfaces);
    return phone;
}

// A phone of the three interface classes: OBEX file transfer, SyncML sync and DM, and one
// interface of each further class.
inline sim::PhoneSpec FivePartPhone(WORD product = 0x00AB) {
    return Phone(product, {PhoneInterface(GUID_PHONE_INTERFACE, 0, u"OBEX File Transfer"),
                           PhoneInterface(GUID_PHONE_INTERFACE, 1, u"SYNCML-SYNC"),
                           PhoneInterface(GUID_PHONE_INTERFACE, 2, u"SYNCML-DM"),
                           PhoneInterface(GUID_PHONE_SERVICE0_INTERFACE, 3, std::nullopt),
                           PhoneInterface(GUID_PHONE_SERVICE5_INTERFACE, 4, std::nullopt)});
}

// `layout` with every interface made at once, for a test about something other than the
// picture a phone shows while its interfaces start one by one.
inline sim::PhoneSpec AllAtOnce(sim::PhoneSpec layout) {
    layout.Start = sim::PhoneStart::AllAtOnce();
    return layout;
}

// A clean machine, a fast clock (the 5 s settle delay takes 50 ms), the media object, and
// nothing left behind: no open device file or device-info set besides what the media
// fixture checks.
class DiscoveryTest : public media_test::MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        winapi::SetTimeScale(0.01);
        Media = new CDiscoveryMedia();
        Object = std::make_unique<MediaObject>(Media);
    }
    void TearDown() override {
        if (Media->IsRunning()) {
            EXPECT_EQ(Object->Media->Uninitialize(), S_OK);
        }
        Object.reset();
        EXPECT_EQ(sim::OpenDeviceFiles(), 0u);
        EXPECT_EQ(sim::DeviceInfoSets(), 0u);
        MediaTest::TearDown();
    }

    void Start() {
        ASSERT_EQ(Object->Media->Initialize(&Host), S_OK);
        ASSERT_TRUE(Media->WaitFor(&CDiscoveryMedia::Passes, 1));
    }
    // Events from the index `from` on, once at least `count` of them arrived.
    std::vector<HostEvent> EventsFrom(std::size_t from, std::size_t count) {
        EXPECT_TRUE(Host.WaitForEvents(from + count)) << "expected " << count << " events";
        const std::vector<HostEvent> events = Host.Events();
        return std::vector<HostEvent>(events.begin() + std::min(from, events.size()),
                                      events.end());
    }
    // Writes a configuration under the module's registry base.
    static void Configure(const std::string& name, DWORD vendor, DWORD minimum, DWORD maximum,
                          const char* products = nullptr) {
        UniqueBstr base(TavGetRegistryBase());
        const std::string key = WideToNarrow(base.get()) + "Configurations\\" + name;
        sim::RegistryWriteDword(key, "VendorID", vendor);
        sim::RegistryWriteDword(key, "ProdIDMin", minimum);
        sim::RegistryWriteDword(key, "ProdIDMax", maximum);
        if (products != nullptr) sim::RegistryWriteString(key, "ProdIDString", products);
    }
    // Asks the media for a pass, as an interface arrival does.
    void RequestPass() {
        DEV_BROADCAST_DEVICEINTERFACE_A record{};
        record.dbcc_size = sizeof(record);
        record.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        record.dbcc_classguid = GUID_PHONE_INTERFACE;
        SendMessageA(FindWindowA("USBMM_56663E8C-10D0-42e4-BD2C-CFAB7B3130C9", nullptr),
                     WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&record));
    }
    // Waits (real time) until `done` holds; false after the limit.
    template <class Condition>
    static bool WaitUntil(Condition done) {
        const auto limit = std::chrono::steady_clock::now() + media_test::WaitLimit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    RecordingHost Host;
    CDiscoveryMedia* Media = nullptr;
    std::unique_ptr<MediaObject> Object;
};

}  // namespace discovery_test
