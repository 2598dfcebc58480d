// A recording host and a probe media whose scans the test controls; both builds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "media/CoMediaMM.h"
#include "module/Exports.h"
#include "module/Module.h"
#include "module/WideText.h"
#include "platform/HostInterfaces.h"
#include "tests/common/HostSink.h"
#include "tests/common/LogCapture.h"

namespace media_test {

constexpr auto WaitLimit = std::chrono::seconds(10);

inline std::string Narrow(const WCHAR* text) {
    return WideToNarrow(text);
}

// What the host was told, in order.
struct HostEvent {
    enum Kind { Arrived, Removed, Changed, Module } What = Arrived;
    WORD DeviceId = 0;
    std::string Name;
    std::string Identifier;
    DWORD StatusFlags = 0;
    DWORD MediaType = 0;
    DWORD Thread = 0;
};

// A host object offering IMediaEventsMM (or not). Lives on the test's stack; its reference
// count is only checked, never acted on.
class RecordingHost : public host_fake::HostSink<IMediaEventsMM> {
public:
    explicit RecordingHost(bool offersEvents = true)
        : HostSink(host_fake::Habit::Plain,
                   offersEvents ? host_fake::Offers::Events : host_fake::Offers::UnknownOnly) {}

    HRESULT STDMETHODCALLTYPE ModuleEvent(GUID, DWORD) override {
        HostEvent event;
        event.What = HostEvent::Module;
        Record(event);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DeviceArrived(DWORD mediaType, MM_DEVICE_INFO* device) override {
        HostEvent event = FromRecord(HostEvent::Arrived, device);
        event.MediaType = mediaType;
        Record(event);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DeviceRemoved(MM_DEVICE_INFO* device) override {
        Record(FromRecord(HostEvent::Removed, device));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DeviceChanged(MM_DEVICE_INFO* device) override {
        Record(FromRecord(HostEvent::Changed, device));
        return S_OK;
    }

    std::vector<HostEvent> Events() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Recorded;
    }
    bool WaitForEvents(std::size_t count) {
        std::unique_lock<std::mutex> lock(Mutex);
        return Changed_.wait_for(lock, WaitLimit, [&] { return Recorded.size() >= count; });
    }
private:
    static HostEvent FromRecord(HostEvent::Kind kind, const MM_DEVICE_INFO* device) {
        HostEvent event;
        event.What = kind;
        event.DeviceId = device->DeviceId;
        event.Name = Narrow(device->Name);
        event.Identifier = Narrow(device->Identifier);
        event.StatusFlags = device->StatusFlags;
        event.Thread = GetCurrentThreadId();
        return event;
    }
    void Record(const HostEvent& event) {
        std::lock_guard<std::mutex> lock(Mutex);
        Recorded.push_back(event);
        Changed_.notify_all();
    }

    std::mutex Mutex;
    std::condition_variable Changed_;
    std::vector<HostEvent> Recorded;
};

// A device a probe scan finds: its key and name.
struct FoundDevice {
    std::string Key;
    std::string Name;
};

// Counts probe objects whose storage was freed, on whichever thread that happened: the last
// thread to leave an object frees it, after every destructor of the object has run.
class ProbeStorage {
public:
    static void Freed() {
        std::lock_guard<std::mutex> lock(Mutex());
        ++Count();
        Changed().notify_all();
    }
    static int FreedCount() {
        std::lock_guard<std::mutex> lock(Mutex());
        return Count();
    }
    // Waits until `count` probes were freed in all; false after the limit.
    static bool WaitFreed(int count) {
        std::unique_lock<std::mutex> lock(Mutex());
        return Changed().wait_for(lock, WaitLimit, [&] { return Count() >= count; });
    }

private:
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::condition_variable& Changed() {
        static std::condition_variable changed;
        return changed;
    }
    static int& Count() {
        static int count = 0;
        return count;
    }
};

// The media module object with a scan the test controls: each scan refreshes or adds the
// devices in Found, counts itself, and may block until the test releases it.
class CProbeMedia : public CCoMediaMM {
public:
    // A pair with the delete below, so that the compiler sees one allocation function for
    // the class's objects.
    static void* operator new(std::size_t size) { return ::operator new(size); }
    static void operator delete(void* storage) {
        ::operator delete(storage);
        ProbeStorage::Freed();
    }

    ~CProbeMedia() override {
        // Stop here too, while this part's overrides are still what the threads call.
        if (IsRunning()) (void)Stop();
        WaitForExitingMonitor();
    }

    void EnumerateDevices() override {
        std::vector<FoundDevice> found;
        {
            std::unique_lock<std::mutex> lock(Mutex);
            ++Scans;
            MonitorThread = GetCurrentThreadId();
            Changed.notify_all();
            Changed.wait(lock, [&] { return !Blocked; });
            found = Found;
        }
        for (const FoundDevice& device : found) {
            DEVICE_DESCRIPTION description;
            description.Key = device.Key;
            UniqueBstr name(NarrowToBstr(device.Name.c_str()));
            if (RefreshDevice(description, name.get())) continue;
            auto* record = new CDevice();
            record->SetDescription(description);
            record->SetName(name.get());
            if (!AddDevice(record)) delete record;
        }
    }
    void OnHardwareChange() override {
        std::lock_guard<std::mutex> lock(Mutex);
        ++HardwareChanges;
        if (ArmTimeout != INFINITE) WaitTimeout = ArmTimeout;
        Changed.notify_all();
    }
    void OnWaitTimeout() override {
        std::lock_guard<std::mutex> lock(Mutex);
        ++Timeouts;
        WaitTimeout = INFINITE;
        Changed.notify_all();
    }

    void SetFound(std::vector<FoundDevice> devices) {
        std::lock_guard<std::mutex> lock(Mutex);
        Found = std::move(devices);
    }
    void Block(bool blocked) {
        std::lock_guard<std::mutex> lock(Mutex);
        Blocked = blocked;
        Changed.notify_all();
    }
    void SetArmTimeout(DWORD ms) {
        std::lock_guard<std::mutex> lock(Mutex);
        ArmTimeout = ms;
    }
    // Waits until `counter` reaches `value`; false after the limit.
    bool WaitFor(const int CProbeMedia::*counter, int value) {
        std::unique_lock<std::mutex> lock(Mutex);
        return Changed.wait_for(lock, WaitLimit, [&] { return this->*counter >= value; });
    }
    int Count(const int CProbeMedia::*counter) {
        std::lock_guard<std::mutex> lock(Mutex);
        return this->*counter;
    }
    DWORD ScanThread() {
        std::lock_guard<std::mutex> lock(Mutex);
        return MonitorThread;
    }
    // The base media's refresh request, which the USB media leaves unused.
    HRESULT BaseRequestRefresh() { return CMediaBase::RequestRefresh(); }
    bool RescanPending() { return WaitForSingleObject(RescanEvent, 0) == WAIT_OBJECT_0; }

    int Scans = 0;
    int HardwareChanges = 0;
    int Timeouts = 0;

private:
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<FoundDevice> Found;
    bool Blocked = false;
    DWORD ArmTimeout = INFINITE;
    DWORD MonitorThread = 0;
};

// Interface pointers of one media module object; released at the end of the scope.
struct MediaObject {
    explicit MediaObject(CCoMediaMM* object) {
        EXPECT_EQ(object->QueryInterface(IID_IMediaMM, reinterpret_cast<void**>(&Media)), S_OK);
        EXPECT_EQ(object->QueryInterface(IID_IServerModeMM, reinterpret_cast<void**>(&Server)),
                  S_OK);
    }
    ~MediaObject() {
        Server->Release();
        Media->Release();
    }
    MediaObject(const MediaObject&) = delete;
    MediaObject& operator=(const MediaObject&) = delete;
    IMediaMM* Media = nullptr;
    IServerModeMM* Server = nullptr;
};

}  // namespace media_test
