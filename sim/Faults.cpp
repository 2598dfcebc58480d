// Failures and holds of system calls, counted per call kind.
#include "seam/Faults.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sim::detail {
namespace {

constexpr std::size_t CallKinds = 4;

struct CallFaults {
    DWORD Error = 0;
    unsigned Skip = 0;   // calls still to go through before the failures
    unsigned Count = 0;  // failures still to give
    bool Held = false;
    unsigned Passes = 0;      // held calls still to let go on
    std::size_t Waiting = 0;  // calls held now
};

struct FaultTable {
    std::mutex Lock;
    std::condition_variable Changed;
    CallFaults Calls[CallKinds];
};

// Never destroyed: threads may still enter calls while the process exits.
FaultTable& Table() {
    static auto* table = new FaultTable;
    return *table;
}

CallFaults& Of(FaultTable& table, Call call) {
    return table.Calls[static_cast<std::size_t>(call)];
}

}  // namespace

DWORD EnterCall(Call call) {
    FaultTable& table = Table();
    std::unique_lock lock(table.Lock);
    CallFaults& faults = Of(table, call);
    if (faults.Held) {
        ++faults.Waiting;
        table.Changed.notify_all();
        table.Changed.wait(lock, [&] { return !faults.Held || faults.Passes > 0; });
        if (faults.Held) --faults.Passes;
        --faults.Waiting;
    }
    if (faults.Count == 0) return 0;
    if (faults.Skip > 0) {
        --faults.Skip;
        return 0;
    }
    --faults.Count;
    return faults.Error;
}

void ResetCalls() {
    FaultTable& table = Table();
    std::lock_guard lock(table.Lock);
    for (CallFaults& faults : table.Calls) {
        faults.Error = 0;
        faults.Skip = 0;
        faults.Count = 0;
        faults.Held = false;
        faults.Passes = 0;
    }
    table.Changed.notify_all();
}

}  // namespace sim::detail

namespace sim {

void FailCalls(Call call, DWORD error, unsigned skip, unsigned count) {
    detail::FaultTable& table = detail::Table();
    std::lock_guard lock(table.Lock);
    detail::CallFaults& faults = detail::Of(table, call);
    faults.Error = error;
    faults.Skip = skip;
    faults.Count = error == 0 ? 0 : count;
}

void HoldCalls(Call call) {
    detail::FaultTable& table = detail::Table();
    std::lock_guard lock(table.Lock);
    detail::Of(table, call).Held = true;
}

void ReleaseCalls(Call call) {
    detail::FaultTable& table = detail::Table();
    std::lock_guard lock(table.Lock);
    detail::CallFaults& faults = detail::Of(table, call);
    faults.Held = false;
    faults.Passes = 0;
    table.Changed.notify_all();
}

void PassCalls(Call call, unsigned count) {
    detail::FaultTable& table = detail::Table();
    std::lock_guard lock(table.Lock);
    detail::CallFaults& faults = detail::Of(table, call);
    if (!faults.Held) return;
    faults.Passes += count;
    table.Changed.notify_all();
}

bool WaitHeldCalls(Call call, std::size_t count, DWORD timeoutMs) {
    detail::FaultTable& table = detail::Table();
    std::unique_lock lock(table.Lock);
    const detail::CallFaults& faults = detail::Of(table, call);
    // A passed call still counts as waiting until it wakes; it is held no more.
    return table.Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return faults.Waiting > faults.Passes && faults.Waiting - faults.Passes >= count;
    });
}

}  // namespace sim
