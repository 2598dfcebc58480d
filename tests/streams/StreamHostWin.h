// A host stream callback for the Windows test program (no simulated machine there).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/HostInterfaces.h"
#include "tests/common/HostSink.h"

namespace stream_host {

class StreamHost : public host_fake::HostSink<IStreamEventsMM> {
public:
    HRESULT STDMETHODCALLTYPE DataReceived(DWORD length, const BYTE* bytes) override {
        const Call call(*this);
        {
            std::lock_guard<std::mutex> lock(Mutex);
            Frames.emplace_back(bytes, bytes + length);
            Changed.notify_all();
        }
        if (OnData) OnData();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ConnectionLost() override {
        const Call call(*this);
        std::lock_guard<std::mutex> lock(Mutex);
        ++Lost;
        Changed.notify_all();
        return S_OK;
    }

    bool WaitFrames(std::size_t count) {
        std::unique_lock<std::mutex> lock(Mutex);
        return Changed.wait_for(lock, WaitLimit, [&] { return Frames.size() >= count; });
    }
    bool WaitReferences(int count) { return WaitReferenceCount(count, WaitLimit); }
    std::vector<std::vector<BYTE>> TakenFrames() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Frames;
    }
    int References() const { return ReferenceCount(); }
    std::function<void()> OnData;

private:
    static constexpr std::chrono::seconds WaitLimit{10};
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<std::vector<BYTE>> Frames;
    int Lost = 0;
};

}  // namespace stream_host
