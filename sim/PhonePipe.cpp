// Host reads take the phone's chunks in order, one chunk part per read; host writes reach
// the phone when they complete, read from the caller's buffer at that moment (as a driver
// that works on the caller's memory would), so a buffer freed early is caught.
#include "sim/PhonePipe.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "sim/Scheduler.h"

namespace sim::detail {
namespace {

using winapi::detail::IoRequest;

// A read and what it took: a chunk's last part comes with the whole chunk, moved, so that a
// chunk read at once is never copied before it reaches the reader's buffer.
struct ReadCompletion {
    std::shared_ptr<IoRequest> Request;
    DWORD Error = 0;
    std::vector<BYTE> Bytes;
    std::size_t From = 0;  // where the read's part starts in Bytes
};

// Pairs waiting reads with queued chunks. Machine lock held.
std::vector<ReadCompletion> ServeReads(InterfaceState& state) {
    std::vector<ReadCompletion> served;
    auto& pending = state.Pending;
    for (auto it = pending.begin(); it != pending.end() && !state.ToHost.empty();) {
        if ((*it)->Kind != RequestKind::Read) {
            ++it;
            continue;
        }
        Chunk& first = state.ToHost.front();
        ReadCompletion completion{*it, first.Error, {}, 0};
        const std::size_t left = first.Bytes.size() - first.Taken;
        const std::size_t count = std::min<std::size_t>(left, (*it)->OutputLength);
        if (first.Error != ERROR_SUCCESS || count == left) {
            completion.From = first.Taken;
            completion.Bytes = std::move(first.Bytes);
            state.ToHost.pop_front();
        } else {
            const auto from = first.Bytes.begin() + static_cast<std::ptrdiff_t>(first.Taken);
            completion.Bytes.assign(from, from + static_cast<std::ptrdiff_t>(count));
            first.Taken += count;
        }
        served.push_back(std::move(completion));
        it = pending.erase(it);
    }
    return served;
}

void CompleteReads(const std::vector<ReadCompletion>& served) {
    for (const ReadCompletion& entry : served) {
        const BYTE* part = entry.Bytes.data() + entry.From;
        winapi::detail::CompleteRequest(*entry.Request, entry.Error, part,
                                        static_cast<DWORD>(entry.Bytes.size() - entry.From));
    }
}

// Hands the written bytes (at most `most` of them) to the phone, then completes the write
// with that count. No machine lock held.
void FinishWrite(const std::shared_ptr<IoRequest>& request, DWORD most) {
    const DWORD length = std::min(request->DataLength, most);
    std::vector<BYTE> bytes(request->Data, request->Data + length);
    InterfaceState& state = *request->File->Interface;
    PhoneApplication application;
    {
        MachineState& machine = Machine();
        std::lock_guard lock(machine.Lock);
        application = state.Application;
        if (!application) {
            if (state.FromHost.empty()) {
                state.FromHost = std::move(bytes);
            } else {
                state.FromHost.insert(state.FromHost.end(), bytes.begin(), bytes.end());
            }
            machine.Changed.notify_all();
        }
    }
    if (application) application(std::move(bytes));
    winapi::detail::CompleteRequest(*request, ERROR_SUCCESS, nullptr, length);
}

}  // namespace

Submission SubmitRead(std::unique_lock<std::mutex>& lock, InterfaceState& state,
                      const std::shared_ptr<IoRequest>& request) {
    if (request->OutputLength == 0) {
        lock.unlock();
        winapi::detail::CompleteRequest(*request, ERROR_SUCCESS, nullptr, 0);
        return {Submission::Completed};
    }
    const bool queuedBehind =
        std::any_of(state.Pending.begin(), state.Pending.end(),
                    [](const auto& r) { return r->Kind == RequestKind::Read; });
    if (!queuedBehind && !state.ToHost.empty() && state.ToHost.front().Error != ERROR_SUCCESS) {
        const DWORD error = state.ToHost.front().Error;
        state.ToHost.pop_front();
        return {Submission::Failed, error};
    }
    state.Pending.push_back(request);
    std::vector<ReadCompletion> served = ServeReads(state);
    Machine().Changed.notify_all();
    lock.unlock();
    CompleteReads(served);
    const bool completed = std::any_of(served.begin(), served.end(),
                                       [&](const auto& entry) { return entry.Request == request; });
    return {completed ? Submission::Completed : Submission::Pending};
}

Submission SubmitWrite(std::unique_lock<std::mutex>& lock, InterfaceState& state,
                       const std::shared_ptr<winapi::detail::IoRequest>& request) {
    const Answer answer = TakeAnswer(state.Layout.Write);
    return SubmitAnswered(lock, state, request, answer,
                          [request, most = answer.Bytes] { FinishWrite(request, most); });
}

Submission SubmitAnswered(std::unique_lock<std::mutex>& lock, InterfaceState& state,
                          const std::shared_ptr<winapi::detail::IoRequest>& request,
                          const Answer& answer, std::function<void()> finish) {
    switch (answer.What) {
        case Answer::Kind::Fail:
            return {Submission::Failed, answer.Error};
        case Answer::Kind::AtOnce:
            lock.unlock();
            finish();
            return {Submission::Completed};
        case Answer::Kind::After:
            state.Pending.push_back(request);
            Schedule(answer.DelayMs, [request, error = answer.Error, finish = std::move(finish)] {
                if (!TakeRequest(request)) return;
                if (error != ERROR_SUCCESS) {
                    winapi::detail::CompleteRequest(*request, error, nullptr, 0);
                } else {
                    finish();
                }
            });
            break;
        case Answer::Kind::Never:
            state.Pending.push_back(request);
            break;
        case Answer::Kind::WhenCancelled:
            state.Pending.push_back(request);
            state.AnsweredOnCancel.emplace(request.get(), std::move(finish));
            break;
        case Answer::Kind::WhenStarted:
            // Only the preparation event waits for the starts; a request is answered at once.
            lock.unlock();
            finish();
            return {Submission::Completed};
    }
    Machine().Changed.notify_all();
    return {Submission::Pending};
}

}  // namespace sim::detail

using namespace sim::detail;

namespace sim {

void PhoneSend(PhoneId phone, std::size_t index, std::vector<BYTE> chunk) {
    MachineState& machine = Machine();
    std::vector<ReadCompletion> served;
    {
        std::lock_guard lock(machine.Lock);
        const std::shared_ptr<InterfaceState> state = FindInterface(machine, phone, index);
        // Nobody has the interface open: the bytes are lost, as a driver drops them.
        if (!state || !state->Connected || state->Files.empty()) return;
        state->ToHost.push_back({std::move(chunk), ERROR_SUCCESS});
        served = ServeReads(*state);
    }
    CompleteReads(served);
}

void PhoneSendError(PhoneId phone, std::size_t index, DWORD error) {
    MachineState& machine = Machine();
    std::vector<ReadCompletion> served;
    {
        std::lock_guard lock(machine.Lock);
        const std::shared_ptr<InterfaceState> state = FindInterface(machine, phone, index);
        if (!state || !state->Connected || state->Files.empty()) return;
        state->ToHost.push_back({{}, error});
        served = ServeReads(*state);
    }
    CompleteReads(served);
}

std::vector<BYTE> PhoneReceive(PhoneId phone, std::size_t index) {
    std::lock_guard lock(Machine().Lock);
    std::vector<BYTE> taken;
    std::swap(taken, InterfaceOf(Machine(), phone, index).FromHost);
    return taken;
}

bool PhoneWaitReceived(PhoneId phone, std::size_t index, std::size_t count, DWORD timeoutMs) {
    MachineState& machine = Machine();
    std::unique_lock lock(machine.Lock);
    const std::shared_ptr<InterfaceState> state = FindInterface(machine, phone, index);
    if (!state) throw std::out_of_range("no such interface");
    return machine.Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return state->FromHost.size() >= count; });
}

void SetPhoneApplication(PhoneId phone, std::size_t index, PhoneApplication application) {
    std::lock_guard lock(Machine().Lock);
    const std::shared_ptr<InterfaceState> state = FindInterface(Machine(), phone, index);
    if (state) {
        state->Application = std::move(application);
    } else if (application) {
        throw std::out_of_range("no such interface");
    }
}

void SetWriteAnswer(PhoneId phone, std::size_t index, Answer answer) {
    std::lock_guard lock(Machine().Lock);
    InterfaceOf(Machine(), phone, index).Layout.Write = answer;
}

}  // namespace sim
