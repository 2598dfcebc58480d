// The worker runs only while tasks are queued, so that an idle process has no extra thread.
#include "sim/Scheduler.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "winapi/timescale.h"

namespace sim::detail {
namespace {

using Clock = std::chrono::steady_clock;

struct Worker {
    std::mutex Lock;
    std::condition_variable Changed;
    std::multimap<Clock::time_point, std::function<void()>> Tasks;  // by deadline, then order
    bool Running = false;
};

// Never destroyed: a task may still run while the process exits.
Worker& TheWorker() {
    static auto* worker = new Worker;
    return *worker;
}

void Run(Worker& worker) {
    std::unique_lock lock(worker.Lock);
    while (!worker.Tasks.empty()) {
        auto first = worker.Tasks.begin();
        if (Clock::now() < first->first) {
            worker.Changed.wait_until(lock, first->first);
            continue;
        }
        std::function<void()> task = std::move(first->second);
        worker.Tasks.erase(first);
        lock.unlock();
        task();
        lock.lock();
    }
    worker.Running = false;
}

}  // namespace

void Schedule(DWORD delayMs, std::function<void()> task) {
    Worker& worker = TheWorker();
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(winapi::ScaledMilliseconds(delayMs));
    std::lock_guard lock(worker.Lock);
    worker.Tasks.emplace(deadline, std::move(task));
    worker.Changed.notify_all();
    if (!worker.Running) {
        worker.Running = true;
        std::thread([&worker] { Run(worker); }).detach();
    }
}

}  // namespace sim::detail
