// The stress test's host objects: the media callback keeps the ledger of reported devices,
// the stream callback checks every frame and every loss, and the server sink takes over
// phone-started streams. Each records what breaks an invariant instead of failing at once,
// since it runs on the module's threads; the schedule reads the record after every step.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "module/WideText.h"
#include "platform/HostInterfaces.h"
#include "tests/common/HostSink.h"
#include "tests/reliability/StressFrames.h"

namespace stress {

// Broken invariants, from any thread.
class Violations {
public:
    void Add(std::string what) {
        std::lock_guard<std::mutex> lock(Mutex);
        Found.push_back(std::move(what));
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(Mutex);
        return std::exchange(Found, {});
    }

private:
    std::mutex Mutex;
    std::vector<std::string> Found;
};

// The devices the host was told about, by device id; an identifier (phone or configuration)
// names each at most once.
class MediaHost final : public host_fake::HostSink<IMediaEventsMM> {
public:
    explicit MediaHost(Violations& violations) : Broken(violations) {}

    HRESULT STDMETHODCALLTYPE ModuleEvent(GUID, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE DeviceArrived(DWORD mediaType, MM_DEVICE_INFO* device) override {
        std::lock_guard<std::mutex> lock(Mutex);
        const std::string identifier = WideToNarrow(device->Identifier);
        if (mediaType != 3) Broken.Add("arrival with media type " + std::to_string(mediaType));
        if (Listed.count(device->DeviceId) != 0) {
            Broken.Add("device " + std::to_string(device->DeviceId) + " arrived twice");
        }
        for (const auto& [id, listed] : Listed) {
            if (listed == identifier) Broken.Add(identifier + " listed twice");
        }
        Listed[device->DeviceId] = identifier;
        Names[device->DeviceId] = device->Name ? WideToNarrow(device->Name) : std::string();
        ++Arrivals;
        Changed.notify_all();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DeviceRemoved(MM_DEVICE_INFO* device) override {
        std::lock_guard<std::mutex> lock(Mutex);
        Names.erase(device->DeviceId);
        if (Listed.erase(device->DeviceId) == 0) {
            Broken.Add("device " + std::to_string(device->DeviceId) + " removed unreported");
        }
        Changed.notify_all();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DeviceChanged(MM_DEVICE_INFO* device) override {
        std::lock_guard<std::mutex> lock(Mutex);
        if (Listed.count(device->DeviceId) == 0) {
            Broken.Add("device " + std::to_string(device->DeviceId) + " changed unreported");
        }
        Names[device->DeviceId] = device->Name ? WideToNarrow(device->Name) : std::string();
        return S_OK;
    }

    // The device id of the listed device whose identifier contains `mark` (0: none).
    WORD IdOf(const std::string& mark) {
        std::lock_guard<std::mutex> lock(Mutex);
        return Find(mark);
    }
    // The name the host was last given for that device (empty: none, or not listed).
    std::string NameOf(const std::string& mark) {
        std::lock_guard<std::mutex> lock(Mutex);
        const auto found = Names.find(Find(mark));
        return found == Names.end() ? std::string() : found->second;
    }
    // Waits (real ms) until such a device is listed or not; false after the limit.
    bool WaitListed(const std::string& mark, bool listed, DWORD limitMs) {
        std::unique_lock<std::mutex> lock(Mutex);
        return Changed.wait_for(lock, std::chrono::milliseconds(limitMs),
                                [&] { return (Find(mark) != 0) == listed; });
    }
    // Waits (real ms) until such a device is listed under another id than `replaced`: a
    // phone that left and came back is a new arrival. False after the limit.
    bool WaitListedAnew(const std::string& mark, WORD replaced, DWORD limitMs) {
        std::unique_lock<std::mutex> lock(Mutex);
        return Changed.wait_for(lock, std::chrono::milliseconds(limitMs), [&] {
            const WORD id = Find(mark);
            return id != 0 && id != replaced;
        });
    }
    std::size_t ListedCount() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Listed.size();
    }
    int ArrivalCount() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Arrivals;
    }

private:
    WORD Find(const std::string& mark) const {
        for (const auto& [id, listed] : Listed) {
            if (listed.find(mark) != std::string::npos) return id;
        }
        return 0;
    }
    Violations& Broken;
    std::mutex Mutex;
    std::condition_variable Changed;
    std::map<WORD, std::string> Listed;
    std::map<WORD, std::string> Names;  // by device id, as last reported
    int Arrivals = 0;
};

// One stream's callback: frames must come whole, in order, once; no call after the host's
// Close or Release; losses are counted.
//
// Each host has one of three habits, drawn from its name so that a seed replays: plain; its
// notifications serialized by a mutex of its own, held for each whole call (hooks included);
// or that mutex taken by its AddRef and Release (host_fake::Habit). The module's
// notifications of one stream never overlap, whatever the habit.
class StreamCallback final : public host_fake::HostSink<IStreamEventsMM> {
public:
    StreamCallback(Violations& violations, Layout layout, std::string name)
        : HostSink(HabitOf(name)), Broken(violations), FrameLayout(layout),
          Name(std::move(name)) {}

    HRESULT STDMETHODCALLTYPE DataReceived(DWORD length, const BYTE* bytes) override {
        const Call call(*this);
        std::lock_guard<std::mutex> lock(Mutex);
        CheckOneLine();
        if (LetGo) Broken.Add(Name + ": frame after the host let go");
        if (Closed) Broken.Add(Name + ": frame after Close returned");
        if (Lost > 0) Broken.Add(Name + ": frame after ConnectionLost");
        if (ReferenceCount() == 0) Broken.Add(Name + ": frame without a reference");
        const std::optional<std::uint32_t> sequence = ReadFrame(FrameLayout, bytes, length);
        if (!sequence) {
            Broken.Add(Name + ": damaged frame of " + std::to_string(length) + " bytes");
        } else if (*sequence != Received) {
            Broken.Add(Name + ": frame " + std::to_string(*sequence) + " where " +
                       std::to_string(Received) + " was due");
            Received = *sequence + 1;
        } else {
            ++Received;
        }
        Changed.notify_all();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ConnectionLost() override {
        const Call call(*this);
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(Mutex);
            CheckOneLine();
            if (LetGo) Broken.Add(Name + ": ConnectionLost after the host let go");
            if (Closed) Broken.Add(Name + ": ConnectionLost after Close returned");
            if (ReferenceCount() == 0) Broken.Add(Name + ": ConnectionLost without a reference");
            ++Lost;
            ++Inside;
            hook = std::exchange(OnLost, nullptr);
        }
        // A host calling back into the module from inside the report.
        if (hook) hook();
        std::lock_guard<std::mutex> lock(Mutex);
        --Inside;
        Changed.notify_all();
        return S_OK;
    }

    // Runs once inside the next ConnectionLost, on the module's thread.
    void ArmLost(std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(Mutex);
        OnLost = std::move(hook);
    }
    // The host's Close returned on its own thread: no call may be running now or start later.
    void MarkClosed() {
        std::lock_guard<std::mutex> lock(Mutex);
        if (Inside > 0) Broken.Add(Name + ": Close returned while a notification ran");
        Closed = true;
    }

    // The host is about to Close or Release: nothing may reach this object afterwards.
    void MarkLetGo() {
        std::lock_guard<std::mutex> lock(Mutex);
        LetGo = true;
    }
    bool WaitReceived(std::uint32_t count, DWORD limitMs) {
        std::unique_lock<std::mutex> lock(Mutex);
        return Changed.wait_for(lock, std::chrono::milliseconds(limitMs),
                                [&] { return Received >= count || Lost > 0; });
    }
    bool WaitLost(DWORD limitMs) {
        std::unique_lock<std::mutex> lock(Mutex);
        return Changed.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return Lost > 0; });
    }
    int LostCount() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Lost;
    }
    std::uint32_t ReceivedCount() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Received;
    }
    const std::string& Label() const { return Name; }

private:
    // Two notifications at once break the one line; told once per host. Under Mutex.
    void CheckOneLine() {
        if (OverlappingCalls() == 0 || OverlapTold) return;
        OverlapTold = true;
        Broken.Add(Name + ": two notifications at once");
    }
    static host_fake::Habit HabitOf(const std::string& name) {
        std::uint32_t hash = 2166136261u;
        for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
        return static_cast<host_fake::Habit>(hash % 3);
    }

    Violations& Broken;
    const Layout FrameLayout;
    const std::string Name;
    std::mutex Mutex;
    std::condition_variable Changed;
    bool OverlapTold = false;
    std::uint32_t Received = 0;
    int Lost = 0;
    int Inside = 0;  // loss reports running now (frames are checked under the lock)
    bool LetGo = false;
    bool Closed = false;
    std::function<void()> OnLost;
};

// A phone-started stream the sink took over: the stream with the sink's own reference, and
// the callback it advised inside IncomingConnection.
struct Handed {
    IDataStreamMM* Stream = nullptr;
    std::shared_ptr<StreamCallback> Host;
    WORD DeviceId = 0;
};

class ServerSink final : public host_fake::HostSink<IServerEventsMM> {
public:
    explicit ServerSink(Violations& violations) : Broken(violations) {}

    HRESULT STDMETHODCALLTYPE IncomingConnection(DWORD service, IDataStreamMM* stream) override {
        MM_STREAM_INFO info{};
        if (service != 3 || stream == nullptr || stream->GetInfo(&info) != S_OK ||
            info.Service != 3) {
            Broken.Add("IncomingConnection for service " + std::to_string(service));
            return S_OK;
        }
        auto host = std::make_shared<StreamCallback>(Broken, Layout::Obex,
                                                 "incoming " + std::to_string(info.DeviceId));
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(Mutex);
            hook = std::exchange(OnIncoming, nullptr);
        }
        // A host calling back into the module from inside the hand-over before it keeps the
        // stream: the stream it was handed stays valid for the whole call.
        if (hook) hook();
        if (stream->GetInfo(&info) != S_OK) Broken.Add("GetInfo after a call back into the module");
        if (stream->AddRef() == 0) Broken.Add("AddRef refused inside IncomingConnection");
        if (stream->Advise(host.get()) != S_OK) Broken.Add("Advise inside IncomingConnection");
        std::lock_guard<std::mutex> lock(Mutex);
        Taken.push_back({stream, host, info.DeviceId});
        Changed.notify_all();
        return S_OK;
    }

    // Runs once inside the next IncomingConnection, on the stream's reader thread.
    void ArmIncoming(std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(Mutex);
        OnIncoming = std::move(hook);
    }

    // The stream handed over for `deviceId`, once it came (real ms).
    std::optional<Handed> WaitHanded(WORD deviceId, DWORD limitMs) {
        std::unique_lock<std::mutex> lock(Mutex);
        std::optional<Handed> found;
        Changed.wait_for(lock, std::chrono::milliseconds(limitMs), [&] {
            for (auto it = Taken.begin(); it != Taken.end(); ++it) {
                if (it->DeviceId == deviceId) {
                    found = *it;
                    Taken.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Streams handed over that nobody waited for.
    std::vector<Handed> TakeAll() {
        std::lock_guard<std::mutex> lock(Mutex);
        return std::exchange(Taken, {});
    }

private:
    Violations& Broken;
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<Handed> Taken;
    std::function<void()> OnIncoming;
};

}  // namespace stress
