// The host's side of the module's callbacks, for every test and benchmark that plays the host:
// QueryInterface, AddRef and Release over a guarded count that can be waited for, and the
// habits of hostile but COM-legal hosts. A fake derives from HostSink<IStreamEventsMM> (or the
// media's or server mode's events) and opens each of its notifications with
// `const Call call(*this);`. Header only, both builds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include "platform/HostInterfaces.h"

namespace host_fake {

inline const IID& IidOf(const IMediaEventsMM*) { return IID_IMediaEventsMM; }
inline const IID& IidOf(const IStreamEventsMM*) { return IID_IStreamEventsMM; }
inline const IID& IidOf(const IServerEventsMM*) { return IID_IServerEventsMM; }

// How a host behaves around the module's calls into it:
// - Plain;
// - SerializedNotifications: each whole notification, hooks included, runs under the host's
//   own lock, as a host that keeps its notifications apart with a mutex of its own;
// - LockingAddRef: AddRef and Release take that same lock, as a host whose reference count
//   is guarded by the lock its other threads hold while they call the module.
enum class Habit { Plain, SerializedNotifications, LockingAddRef };

// Which interfaces QueryInterface gives: the sink's own and IUnknown, or IUnknown only (a
// host object that is no sink at all).
enum class Offers { Events, UnknownOnly };

// Any thread: the module calls in on its own threads while the test reads the counts. The
// hooks are set before the module can call in.
template <class Interface>
class HostSink : public Interface {
public:
    explicit HostSink(Habit habit = Habit::Plain, Offers offers = Offers::Events)
        : Way(habit), Faces(offers) {}
    HostSink(const HostSink&) = delete;
    HostSink& operator=(const HostSink&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (OnQuery) OnQuery();
        if (out == nullptr) return E_POINTER;
        if (Is(iid, IID_IUnknown) ||
            (Faces == Offers::Events && Is(iid, IidOf(static_cast<Interface*>(nullptr))))) {
            *out = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        const auto host = HostLockFor(Habit::LockingAddRef);
        return Count(+1);
    }
    // The count falls last: a test that sees it reach 0 may free the sink at once.
    ULONG STDMETHODCALLTYPE Release() override {
        { const auto host = HostLockFor(Habit::LockingAddRef); }
        return Count(-1);
    }

    int ReferenceCount() const {
        const std::lock_guard<std::mutex> lock(CountMutex);
        return static_cast<int>(References);
    }
    // Until the module holds `count` references (real time, at most `limit`).
    template <class Duration>
    bool WaitReferenceCount(int count, Duration limit) {
        std::unique_lock<std::mutex> lock(CountMutex);
        return CountChanged.wait_for(lock, limit, [&] { return References == count; });
    }
    // Notifications that began while another one of this sink still ran.
    int OverlappingCalls() const { return Overlaps.load(); }
    // Notifications that reached the sink while the module held no reference to it.
    int CallsWithoutReference() const { return WithoutReference.load(); }

    // The host's own lock, as the habits take it, here on the caller's thread.
    std::unique_lock<std::recursive_mutex> HoldHostLock() {
        std::unique_lock<std::recursive_mutex> lock(HostLock, std::try_to_lock);
        if (!lock.owns_lock()) {
            ++HostLockWaiting;
            lock.lock();
            --HostLockWaiting;
        }
        return lock;
    }
    // Threads blocked on the host's lock now: pins the interleaving where a module thread
    // meets it.
    int HostLockWaiters() const { return HostLockWaiting.load(); }

    std::function<void()> OnQuery;  // runs inside QueryInterface, before it answers

protected:
    // One notification, from its start to its return: holds the host's lock when the host
    // serializes its notifications, and counts overlaps and calls without a reference.
    class Call {
    public:
        explicit Call(HostSink& sink)
            : Sink(sink), Host(sink.HostLockFor(Habit::SerializedNotifications)) {
            if (Sink.ReferenceCount() <= 0) ++Sink.WithoutReference;
            if (Sink.Running.fetch_add(1) > 0) ++Sink.Overlaps;
        }
        ~Call() { --Sink.Running; }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        HostSink& Sink;
        std::unique_lock<std::recursive_mutex> Host;
    };

    static bool Is(REFIID a, const IID& b) { return std::memcmp(&a, &b, sizeof(IID)) == 0; }

private:
    ULONG Count(long change) {
        const std::lock_guard<std::mutex> lock(CountMutex);
        References += change;
        CountChanged.notify_all();
        return static_cast<ULONG>(References);
    }
    std::unique_lock<std::recursive_mutex> HostLockFor(Habit habit) {
        if (Way != habit) return {};
        return HoldHostLock();
    }

    const Habit Way;
    const Offers Faces;
    mutable std::mutex CountMutex;  // a leaf: guards the count
    std::condition_variable CountChanged;
    long References = 0;
    std::atomic<int> Running{0};
    std::atomic<int> Overlaps{0};
    std::atomic<int> WithoutReference{0};
    std::recursive_mutex HostLock;
    std::atomic<int> HostLockWaiting{0};
};

}  // namespace host_fake
