// The stream tests' host callback, on both builds: the stream and server suites on the
// simulated machine and the Windows test programs on Wine's named pipes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/HostInterfaces.h"
#include "tests/common/HostSink.h"

namespace stream_test {

using Bytes = std::vector<BYTE>;
constexpr auto WaitLimit = std::chrono::seconds(10);

// The host's IStreamEventsMM: records frames and losses; hooks run inside the calls. Its
// habit (host_fake::Habit, used across the stream and server suites) makes it a host that
// serializes its notifications with its own lock, or one whose AddRef takes that lock.
class StreamHost : public host_fake::HostSink<IStreamEventsMM> {
public:
    using Habit = host_fake::Habit;

    StreamHost() = default;
    explicit StreamHost(Habit habit) : HostSink(habit) {}

    HRESULT STDMETHODCALLTYPE DataReceived(DWORD length, const BYTE* bytes) override {
        const Call call(*this);
        {
            std::lock_guard<std::mutex> lock(Mutex);
            Frames.emplace_back(bytes, bytes + length);
            Changed.notify_all();
        }
        if (OnData) OnData(length, bytes);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ConnectionLost() override {
        const Call call(*this);
        {
            std::lock_guard<std::mutex> lock(Mutex);
            ++Lost;
            Changed.notify_all();
        }
        if (OnLost) OnLost();
        return S_OK;
    }

    bool WaitFrames(std::size_t count) {
        std::unique_lock<std::mutex> lock(Mutex);
        return Changed.wait_for(lock, WaitLimit, [&] { return Frames.size() >= count; });
    }
    bool WaitLost() {
        std::unique_lock<std::mutex> lock(Mutex);
        return Changed.wait_for(lock, WaitLimit, [&] { return Lost > 0; });
    }
    std::vector<Bytes> TakenFrames() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Frames;
    }
    int LostCount() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Lost;
    }
    bool WaitReferences(int count) { return WaitReferenceCount(count, WaitLimit); }

    std::function<void(DWORD, const BYTE*)> OnData;
    std::function<void()> OnLost;

private:
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<Bytes> Frames;
    int Lost = 0;
};

}  // namespace stream_test
