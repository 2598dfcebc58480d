// The host tool's commands in process on the simulated machine: the module loaded through
// TavLoadModule and started with a monitor host whose lines the test reads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "host/Monitor.h"
#include "module/Exports.h"
#include "platform/HostInterfaces.h"
#include "platform/PhoneDriver.h"
#include "sim/Machine.h"
#include "tests/common/CleanTeardown.h"
#include "winapi/timescale.h"

namespace host_test {

// Lines handed to a monitor host, in order. Any thread.
class LineLog {
public:
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> lock(Mutex);
        Lines.push_back(line);
        Changed.notify_all();
    }
    // The first `count` lines once they came (real time, bounded), or what came.
    std::vector<std::string> Wait(std::size_t count) {
        std::unique_lock<std::mutex> lock(Mutex);
        Changed.wait_for(lock, std::chrono::seconds(10), [&] { return Lines.size() >= count; });
        return Lines;
    }

    // True once `times` lines holding `part` came (real time, bounded).
    bool WaitFor(const std::string& part, std::size_t times = 1) {
        std::unique_lock<std::mutex> lock(Mutex);
        return Changed.wait_for(lock, std::chrono::seconds(10), [&] {
            std::size_t seen = 0;
            for (const std::string& line : Lines) {
                if (line.find(part) != std::string::npos) ++seen;
            }
            return seen >= times;
        });
    }

private:
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<std::string> Lines;
};

// A phone with an OBEX, a SyncML and an escape-framed interface, as the demo plugs one.
inline sim::PhoneSpec ThreeServicePhone() {
    sim::PhoneSpec phone;
    phone.Vendor = 0x1234;
    phone.Product = 0x00AB;
    const struct {
        const GUID* Class;
        const char16_t* Name;
    } interfaces[] = {{&GUID_PHONE_INTERFACE, u"OBEX File Transfer"},
                      {&GUID_PHONE_INTERFACE, u"SYNCML-SYNC"},
                      {&GUID_PHONE_SERVICE0_INTERFACE, nullptr}};
    unsigned number = 0;
    for (const auto& entry : interfaces) {
        sim::InterfaceSpec layout;
        layout.InterfaceClass = *entry.Class;
        layout.InterfaceNumber = number++;
        if (entry.Name != nullptr) layout.ServiceName = entry.Name;
        layout.DeviceName = u"Host Test Phone";
        phone.Interfaces.push_back(layout);
    }
    // The tools' output is checked line by line from the arrival on: all at once.
    phone.Start = sim::PhoneStart::AllAtOnce();
    return phone;
}

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Reset();
        winapi::SetTimeScale(0.05);
        Clean.Start();
        Media = LoadMedia();
        ASSERT_NE(Media, nullptr);
    }
    // A new media object, as a command gets one; null on failure.
    static IMediaMM* LoadMedia() {
        IUnknown* unknown = nullptr;
        if (FAILED(TavLoadModule(0, &unknown))) return nullptr;
        IMediaMM* media = nullptr;
        unknown->QueryInterface(IID_IMediaMM, reinterpret_cast<void**>(&media));
        unknown->Release();
        return media;
    }
    void TearDown() override {
        if (Started) {
            EXPECT_EQ(Media->Uninitialize(), S_OK);
        }
        if (Media != nullptr) Media->Release();
        Clean.ExpectClean(nullptr);
        winapi::SetTimeScale(1.0);
    }
    void Start(bool json) {
        Host = std::make_unique<CMonitorHost>(json, [this](const std::string& line) { Log.Add(line); });
        ASSERT_EQ(Media->Initialize(Host.get()), S_OK);
        Started = true;
    }

    IMediaMM* Media = nullptr;
    LineLog Log;
    std::unique_ptr<CMonitorHost> Host;
    bool Started = false;
    CleanTeardown Clean;
};

}  // namespace host_test
