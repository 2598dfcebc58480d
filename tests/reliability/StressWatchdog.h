// Ends a stress run whose step never returns: a deadlock fails the run with its seed and
// step instead of hanging it. The schedule beats once per step.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace stress {

class StepWatchdog {
public:
    StepWatchdog(unsigned seed, std::chrono::seconds limit) : Seed(seed), Limit(limit) {
        Watcher = std::thread([this] { Watch(); });
    }
    ~StepWatchdog() {
        {
            std::lock_guard<std::mutex> lock(Mutex);
            Stopping = true;
        }
        Changed.notify_all();
        Watcher.join();
    }
    StepWatchdog(const StepWatchdog&) = delete;
    StepWatchdog& operator=(const StepWatchdog&) = delete;

    void Beat(unsigned step) { Step = step; ++Beats; }

private:
    void Watch() {
        std::unique_lock<std::mutex> lock(Mutex);
        unsigned seen = Beats;
        while (!Changed.wait_for(lock, Limit, [&] { return Stopping; })) {
            if (Beats != seen) {
                seen = Beats;
                continue;
            }
            std::fprintf(stderr,
                         "stress: seed %u: step %u has not returned after %lld s (deadlock)\n",
                         Seed, Step.load(), static_cast<long long>(Limit.count()));
            std::fflush(nullptr);
            std::_Exit(1);
        }
    }

    const unsigned Seed;
    const std::chrono::seconds Limit;
    std::atomic<unsigned> Beats{0};
    std::atomic<unsigned> Step{0};
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Stopping = false;
    std::thread Watcher;
};

}  // namespace stress
