// The host's server-mode sink of the server tests; both builds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/HostInterfaces.h"

namespace server_test {

constexpr auto WaitLimit = std::chrono::seconds(10);

// What IncomingConnection was given.
struct Handover {
    DWORD Service = 0;
    IDataStreamMM* Stream = nullptr;
    DWORD Thread = 0;
};

// The host's server-mode sink (IServerEventsMM, or only IUnknown). Lives on the test's
// stack; OnIncoming runs inside each IncomingConnection.
class ServerSink : public IServerEventsMM {
public:
    explicit ServerSink(bool offersEvents = true) : OffersEvents(offersEvents) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (std::memcmp(&iid, &IID_IUnknown, sizeof(IID)) == 0 ||
            (OffersEvents && std::memcmp(&iid, &IID_IServerEventsMM, sizeof(IID)) == 0)) {
            *out = static_cast<IServerEventsMM*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        std::lock_guard<std::mutex> lock(Mutex);
        return static_cast<ULONG>(++References);
    }
    ULONG STDMETHODCALLTYPE Release() override {
        std::lock_guard<std::mutex> lock(Mutex);
        return static_cast<ULONG>(--References);
    }
    HRESULT STDMETHODCALLTYPE IncomingConnection(DWORD service, IDataStreamMM* stream) override {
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
    int ReferenceCount() {
        std::lock_guard<std::mutex> lock(Mutex);
        return References;
    }

    std::function<void(DWORD, IDataStreamMM*)> OnIncoming;

private:
    bool OffersEvents;
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<Handover> Calls;
    std::size_t Returned = 0;
    int References = 0;
};

}  // namespace server_test
