// The stream tests' fixture: a phone with every interface a stream can open, on the
// simulated machine.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/HostInterfaces.h"
#include "platform/PhoneDriver.h"
#include "sim/Machine.h"
#include "streams/CoDSMM.h"
#include "tests/common/CleanTeardown.h"
#include "tests/common/LogCapture.h"
#include "tests/streams/StreamHost.h"
#include "winapi/timescale.h"

namespace stream_test {

inline std::string LogPair(HRESULT hr, DWORD detail) {
    char text[64];
    std::snprintf(text, sizeof text, "hr=0x%08X detail=%u", static_cast<unsigned>(hr),
                  static_cast<unsigned>(detail));
    return text;
}

// Until `done` holds (real time, at most WaitLimit): for states the module reaches on its
// own threads, such as a thread blocked at a lock or a gate.
template <class Done>
bool WaitUntilTrue(Done done) {
    const auto limit = std::chrono::steady_clock::now() + WaitLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A set-once flag to wait on from another thread.
class Signal {
public:
    void Set() {
        std::lock_guard<std::mutex> lock(Mutex);
        Done = true;
        Changed.notify_all();
    }
    bool Wait() { return WaitFor(WaitLimit); }
    template <class Duration>
    bool WaitFor(Duration limit) {
        std::unique_lock<std::mutex> lock(Mutex);
        return Changed.wait_for(lock, limit, [&] { return Done; });
    }
    bool IsSet() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Done;
    }

private:
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Done = false;
};

// Runs `body` on a thread of its own and waits at most `limit` for it: a body still running
// then is a deadlock, which fails the test and ends the program at once, since its stuck
// threads can be neither joined nor left behind.
inline void Bounded(std::function<void()> body,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    auto done = std::make_shared<Signal>();
    std::thread runner([body = std::move(body), done] {
        body();
        done->Set();
    });
    if (!done->WaitFor(limit)) {
        ADD_FAILURE() << "deadlock: still blocked after " << limit.count() << " ms";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    runner.join();
}

// Interfaces of the test phone, by index.
enum Interface : std::size_t {
    ObexInterface, SyncInterface, DmInterface, SyncClientInterface, Service0Interface,
    Service5Interface, Service128Interface, SecondObexInterface, InterfaceCount
};

inline Bytes Obex(BYTE code, DWORD length) {
    Bytes packet{code, static_cast<BYTE>(length >> 8), static_cast<BYTE>(length & 0xFF)};
    for (DWORD i = 3; i < length; ++i) packet.push_back(static_cast<BYTE>(i));
    return packet;
}

// A clean machine with one phone per test, left clean (CleanTeardown): no thread, open file,
// handle or unexpected log line behind. Closed handle values come back at once, as on Windows, so a thread
// that used a closed file's handle would reach another file instead of failing quietly.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Reset();
        sim::SetHandleReuse(true);
        Clean.Start();
        sim::PhoneSpec layout;
        layout.Vendor = 0x0421;
        layout.Product = 0x0500;
        for (std::size_t i = 0; i < InterfaceCount; ++i) {
            sim::InterfaceSpec entry;
            entry.InterfaceNumber = static_cast<unsigned>(i);
            entry.InterfaceClass = i == Service0Interface || i == Service128Interface
                                       ? GUID_PHONE_SERVICE0_INTERFACE
                                   : i == Service5Interface ? GUID_PHONE_SERVICE5_INTERFACE
                                                            : GUID_PHONE_INTERFACE;
            layout.Interfaces.push_back(entry);
        }
        // The streams open by path, not through discovery: how the phone starts is no matter.
        layout.Start = sim::PhoneStart::AllAtOnce();
        Phone = sim::PlugPhone(layout);
        Description.Key = "VID_0421&PID_0500\\6&1A2B3C4D&0";
        Description.ObexPath = Path(ObexInterface);
        Description.SyncPath = Path(SyncInterface);
        Description.DmPath = Path(DmInterface);
        Description.SyncClientPath = Path(SyncClientInterface);
        Description.Service0Path = Path(Service0Interface);
        Description.Service5Path = Path(Service5Interface);
        Description.Service128Path = Path(Service128Interface);
        Description.SecondObexPath = Path(SecondObexInterface);
        Description.IdentifiedByQuery = true;
    }
    void TearDown() override {
        winapi::SetTimeScale(1.0);
        Clean.ExpectClean(&Log);
        sim::Reset();
    }
    std::string Path(std::size_t index) const { return sim::InterfacePath(Phone, index); }
    void ExpectLog(const std::string& line) { Clean.ExpectLog(line); }
    std::size_t HandlesBefore() const { return Clean.Handles(); }

    // A stream bound by hand to device 0x3001 with `description` and opened on `service`,
    // as the media's OpenStream does; the caller holds the only reference. `result` gets the
    // open's result (the stream is then null on failure).
    IDataStreamMM* OpenDirect(DWORD service, HRESULT* result = nullptr) {
        return OpenDirect(service, Description, result);
    }
    IDataStreamMM* OpenDirect(DWORD service, const DEVICE_DESCRIPTION& description,
                              HRESULT* result = nullptr) {
        auto* object = new CCoDSMM();
        IDataStreamMM* stream = nullptr;
        EXPECT_EQ(object->QueryInterface(IID_IDataStreamMM, reinterpret_cast<void**>(&stream)),
                  S_OK);
        CDevice device;
        device.SetDeviceId(0x3001);
        device.SetDescription(description);
        EXPECT_EQ(object->BindDevice(&device), S_OK);
        const HRESULT opened = object->ApplyDescription(description, service);
        if (result != nullptr) *result = opened;
        if (FAILED(opened)) {
            EXPECT_EQ(stream->Release(), 0u);
            return nullptr;
        }
        return stream;
    }

    // What the interface held right after a Close (or last Release) from inside a frame, and
    // the stream of the same service opened again from there.
    struct CLOSED_IN_FRAME {
        std::size_t Files = 99;
        std::size_t Registrations = 99;
        IDataStreamMM* Again = nullptr;
        bool Came = false;  // the frame came and the host let go of the stream
    };
    // Closes (`release`: lets go of) the advised `stream` from inside its next frame, then
    // `beforeReopen`, then opens service 1 again from there; waits until the host holds no
    // reference of the stream.
    CLOSED_IN_FRAME CloseInsideAFrame(IDataStreamMM* stream, StreamHost& host, bool release,
                                      const std::function<void()>& beforeReopen = {}) {
        CLOSED_IN_FRAME closed;
        host.OnData = [&](DWORD, const BYTE*) {
            if (release) {
                EXPECT_EQ(stream->Release(), 0u);
            } else {
                EXPECT_EQ(stream->Close(), S_OK);
            }
            closed.Files = sim::OpenFiles(Phone, ObexInterface);
            closed.Registrations =
                sim::PendingRequests(Phone, ObexInterface, sim::RequestKind::Control);
            if (beforeReopen) beforeReopen();
            closed.Again = OpenDirect(1);
        };
        sim::PhoneSend(Phone, ObexInterface, Obex(0x80, 3));
        closed.Came = host.WaitFrames(1) &&
                      WaitUntilTrue([&] { return host.ReferenceCount() == 0; });
        return closed;
    }
    // After CloseInsideAFrame: both streams let go, and no handle left behind.
    void LetGoAfterCloseInsideAFrame(IDataStreamMM* stream, IDataStreamMM* again, bool release) {
        EXPECT_EQ(again->Release(), 0u);
        if (!release) {
            EXPECT_EQ(stream->Release(), 0u);
        }
        ASSERT_TRUE(WaitUntilTrue([&] { return sim::Handles() == HandlesBefore(); }));
    }

    bool WaitReading(std::size_t index) {
        return sim::WaitPendingRequests(Phone, index, sim::RequestKind::Read, 1, 10000);
    }
    // Until the reader has handed the driver its removal event (real time).
    bool WaitRemovalWatched(std::size_t count = 1) {
        const auto limit = std::chrono::steady_clock::now() + WaitLimit;
        while (sim::RemovalEvents(Phone) < count) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    sim::PhoneId Phone = 0;
    DEVICE_DESCRIPTION Description;
    LogCapture Log;
    CleanTeardown Clean;
};

}  // namespace stream_test
