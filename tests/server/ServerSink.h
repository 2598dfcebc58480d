// The host's server-mode sink of the server tests; both builds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/HostInterfaces.h"
#include "tests/common/HostSink.h"

namespace server_test {

constexpr auto WaitLimit = std::chrono::seconds(10);

// What IncomingConnection was given.
struct Handover {
    DWORD Service = 0;
    IDataStreamMM* Stream = nullptr;
    DWORD Thread = 0;
};

// The host's server-mode sink (IServerEventsMM, or only IUnknown). Lives on the test's
// stack; OnIncoming runs inside each IncomingConnection. Its habit makes it a host that
// serializes the hand-over with its own lock, or one whose AddRef takes that lock.
class ServerSink : public host_fake::HostSink<IServerEventsMM> {
public:
    using Habit = host_fake::Habit;

    explicit ServerSink(Habit habit = Habit::Plain,
                        host_fake::Offers offers = host_fake::Offers::Events)
        : HostSink(habit, offers) {}

    HRESULT STDMETHODCALLTYPE IncomingConnection(DWORD service, IDataStreamMM* stream) override {
        const Call call(*this);
        {
            std::lock_guard<std::mutex> lock(Mutex);
            Calls.push_back({service, stream, GetCurrentThreadId()});
        }
        if (OnIncoming) OnIncoming(service, stream);
        {
            std::lock_guard<std::mutex> lock(Mutex);
            ++Returned;
            Changed.notify_all();
        }
        return S_OK;
    }

    // Waits until `count` calls have returned.
    bool WaitIncoming(std::size_t count) { return WaitIncoming(count, WaitLimit); }
    template <class Duration>
    bool WaitIncoming(std::size_t count, Duration limit) {
        std::unique_lock<std::mutex> lock(Mutex);
        return Changed.wait_for(lock, limit, [&] { return Returned >= count; });
    }
    std::vector<Handover> Taken() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Calls;
    }

    std::function<void(DWORD, IDataStreamMM*)> OnIncoming;

private:
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<Handover> Calls;
    std::size_t Returned = 0;
};

}  // namespace server_test
