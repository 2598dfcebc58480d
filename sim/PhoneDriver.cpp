// The phone driver: opening interfaces, control requests with their data layouts, the
// answers a test chooses, cancellation, and the preparation and removal events.
#include "seam/PhoneDriver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>

#include "platform/PhoneDriver.h"
#include "sim/PhonePipe.h"
#include "sim/Scheduler.h"
#include "sim/State.h"

namespace sim::detail {
namespace {

using winapi::detail::DeviceFile;
using winapi::detail::EventReference;
using winapi::detail::IoRequest;

bool ShareAllows(const OpenFile& open, DWORD access, DWORD share) {
    auto reads = [](DWORD a) { return (a & GENERIC_READ) != 0; };
    auto writes = [](DWORD a) { return (a & GENERIC_WRITE) != 0; };
    return !(reads(access) && !(open.Share & FILE_SHARE_READ)) &&
           !(writes(access) && !(open.Share & FILE_SHARE_WRITE)) &&
           !(reads(open.Access) && !(share & FILE_SHARE_READ)) &&
           !(writes(open.Access) && !(share & FILE_SHARE_WRITE));
}

// A UTF-16 text at `offset` of a zeroed block, cut to fit, without a terminator when full.
std::vector<BYTE> TextBlock(DWORD size, DWORD offset, const std::u16string& text) {
    std::vector<BYTE> block(size, 0);
    const std::size_t count = std::min<std::size_t>(text.size(), (size - offset) / 2);
    for (std::size_t i = 0; i < count; ++i) {
        block[offset + 2 * i] = static_cast<BYTE>(text[i] & 0xFF);
        block[offset + 2 * i + 1] = static_cast<BYTE>(text[i] >> 8);
    }
    return block;
}

// The output a control request needs, or 0: what it fails with at once.
DWORD RequiredOutput(DWORD code, DWORD& size) {
    switch (code) {
        case IOCTL_USBPHONE_GET_DEVICE_INFO:
            size = PHONE_DEVICE_INFO_SIZE;
            return 0;
        case IOCTL_USBPHONE_GET_INTERFACE_FLAG:
            size = sizeof(DWORD);
            return 0;
        case IOCTL_USBPHONE_GET_SERVICE_NAME:
            size = PHONE_SERVICE_NAME_SIZE;
            return 0;
        case IOCTL_USBPHONE_REGISTER_EVENT:
        case IOCTL_USBPHONE_REGISTER_REMOVAL_EVENT:
            size = 0;
            return 0;
        default:
            return ERROR_INVALID_FUNCTION;
    }
}

bool IsRegistration(DWORD code) {
    return code == IOCTL_USBPHONE_REGISTER_EVENT ||
           code == IOCTL_USBPHONE_REGISTER_REMOVAL_EVENT;
}

// The handle value a registration request carries (its input is at least 4 bytes).
HANDLE RequestHandle(const IoRequest& request) {
    DWORD value;
    std::memcpy(&value, request.Input.data(), sizeof value);
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
}

// The driver references the event of a registration request when the request arrives.
DWORD ReferenceEvent(const IoRequest& request, EventReference& event) {
    if (request.Input.size() < sizeof(DWORD)) return ERROR_INVALID_PARAMETER;
    event = EventReference(RequestHandle(request));
    return event.Valid() ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

void SignalPreparedLater(PhoneId phone, DWORD delayMs, EventReference event) {
    Schedule(delayMs, [phone, event] {
        {
            std::lock_guard lock(Machine().Lock);
            auto found = Machine().Phones.find(phone);
            if (found == Machine().Phones.end() || !found->second.Connected) return;
        }
        event.Set();
    });
}

// Signals a registered preparation event as the phone's preparation answer says. No machine
// lock held.
void Prepare(PhoneId phone, const Answer& preparation, const EventReference& event) {
    switch (preparation.What) {
        case Answer::Kind::AtOnce:
            event.Set();
            return;
        case Answer::Kind::After:
            SignalPreparedLater(phone, preparation.DelayMs, event);
            return;
        case Answer::Kind::WhenStarted: {
            {
                std::lock_guard lock(Machine().Lock);
                auto found = Machine().Phones.find(phone);
                if (found == Machine().Phones.end() || !found->second.Connected) return;
                if (found->second.Starting) {
                    found->second.AwaitingStart.push_back(event);
                    return;
                }
            }
            event.Set();
            return;
        }
        default:
            return;
    }
}

// Answers a control request that the driver took off its pending list (or never queued).
// `preparation`: a registration of a preparation event, how the driver signals it. No
// machine lock held.
void FinishControl(const std::shared_ptr<IoRequest>& request, const EventReference& event,
                   const std::optional<Answer>& preparation) {
    const InterfaceState& state = *request->File->Interface;
    std::vector<BYTE> reply;
    DWORD error = ERROR_SUCCESS;
    {
        MachineState& machine = Machine();
        std::lock_guard lock(machine.Lock);
        auto phone = machine.Phones.find(state.Phone);
        if (!state.Connected || phone == machine.Phones.end()) {
            error = ERROR_GEN_FAILURE;
        } else {
            switch (request->Code) {
                case IOCTL_USBPHONE_GET_DEVICE_INFO:
                    reply = TextBlock(PHONE_DEVICE_INFO_SIZE, PHONE_DEVICE_NAME_OFFSET,
                                      state.Layout.DeviceName);
                    break;
                case IOCTL_USBPHONE_GET_INTERFACE_FLAG:
                    reply.resize(sizeof(DWORD));
                    std::memcpy(reply.data(), &state.Layout.InterfaceFlag, sizeof(DWORD));
                    break;
                case IOCTL_USBPHONE_GET_SERVICE_NAME:
                    reply = TextBlock(PHONE_SERVICE_NAME_SIZE, PHONE_SERVICE_NAME_OFFSET,
                                      state.Layout.ServiceName.value_or(u""));
                    break;
                case IOCTL_USBPHONE_REGISTER_REMOVAL_EVENT:
                    phone->second.Removal.push_back(
                        {request->File.get(), RequestHandle(*request)});
                    break;
            }
        }
    }
    winapi::detail::CompleteRequest(*request, error, reply.data(),
                                    static_cast<DWORD>(reply.size()));
    if (preparation && error == ERROR_SUCCESS) Prepare(state.Phone, *preparation, event);
}

// How the registration request of a preparation event itself is answered: it fails as the
// preparation says, or completes at once (the event is signalled apart from it).
Answer RegistrationAnswer(const Answer& preparation) {
    switch (preparation.What) {
        case Answer::Kind::Fail:
            return preparation;
        case Answer::Kind::After:
            return preparation.Error != ERROR_SUCCESS ? preparation : Answer::AtOnce();
        default:
            return Answer::AtOnce();
    }
}

Submission SubmitControl(std::unique_lock<std::mutex>& lock, InterfaceState& state,
                         const std::shared_ptr<IoRequest>& request) {
    DWORD required = 0;
    if (DWORD error = RequiredOutput(request->Code, required)) return {Submission::Failed, error};
    if (request->OutputLength < required) return {Submission::Failed, ERROR_INSUFFICIENT_BUFFER};
    EventReference event;
    if (IsRegistration(request->Code)) {
        if (DWORD error = ReferenceEvent(*request, event)) return {Submission::Failed, error};
    }
    // An answer chosen for the interface's request rules over the phone's preparation.
    const bool chosen = state.Layout.Answers.count(request->Code) != 0;
    Answer answer = TakeAnswer(state.Layout.Answers, request->Code);
    std::optional<Answer> preparation;
    if (request->Code == IOCTL_USBPHONE_REGISTER_EVENT) {
        preparation = TakeAnswer(PhoneOf(Machine(), state.Phone).Layout.Preparation);
        if (!chosen) answer = RegistrationAnswer(*preparation);
    }
    return SubmitAnswered(lock, state, request, answer, [request, event, preparation] {
        FinishControl(request, event, preparation);
    });
}

// A cancelled request, and how it ends when the driver answers it on cancel.
struct Cancelled {
    std::shared_ptr<IoRequest> Request;
    std::function<void()> Answer;  // empty: it ends as aborted
};

// Cancelled requests end on the worker thread, as cancelling only asks for the end.
void EndLater(std::vector<Cancelled> requests) {
    for (auto& entry : requests) {
        Schedule(0, [entry = std::move(entry)] {
            if (entry.Answer) {
                entry.Answer();
            } else {
                winapi::detail::CompleteRequest(*entry.Request, ERROR_OPERATION_ABORTED, nullptr,
                                                0);
            }
        });
    }
}

// Takes the file's pending requests, of one thread or (0) of all, of one OVERLAPPED or (null)
// of any. Machine lock held.
std::vector<Cancelled> TakeFileRequests(InterfaceState& state, const DeviceFile& file,
                                        DWORD thread, const OVERLAPPED* overlapped = nullptr) {
    std::vector<Cancelled> taken;
    for (auto it = state.Pending.begin(); it != state.Pending.end();) {
        if ((*it)->File.get() == &file && (thread == 0 || (*it)->Thread == thread) &&
            (overlapped == nullptr || (*it)->Overlapped == overlapped)) {
            Cancelled entry{*it, {}};
            if (auto answer = state.AnsweredOnCancel.find(it->get());
                answer != state.AnsweredOnCancel.end()) {
                entry.Answer = std::move(answer->second);
                state.AnsweredOnCancel.erase(answer);
            }
            taken.push_back(std::move(entry));
            it = state.Pending.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

}  // namespace

DWORD AttachFile(const char* path, const std::shared_ptr<DeviceFile>& file) {
    MachineState& machine = Machine();
    std::lock_guard lock(machine.Lock);
    const std::shared_ptr<InterfaceState> found = FindInterface(machine, path);
    if (!found || !found->Active || !found->Connected) return ERROR_FILE_NOT_FOUND;
    InterfaceState& state = *found;
    if (const DWORD error = state.Layout.OpenError; error != ERROR_SUCCESS) {
        if (state.Layout.OpenErrorTimes > 0 && --state.Layout.OpenErrorTimes == 0) {
            state.Layout.OpenError = ERROR_SUCCESS;
        }
        return error;
    }
    for (const OpenFile& open : state.Files) {
        if (!ShareAllows(open, file->Access, file->Share)) return ERROR_SHARING_VIOLATION;
    }
    file->Interface = found;
    state.Files.push_back({file.get(), file->Access, file->Share});
    ++state.Opens;
    ++machine.OpenFileCount;
    machine.Changed.notify_all();
    return ERROR_SUCCESS;
}

void DetachFile(const DeviceFile& file) {
    MachineState& machine = Machine();
    std::vector<Cancelled> cancelled;
    {
        std::lock_guard lock(machine.Lock);
        InterfaceState& state = *file.Interface;
        std::erase_if(state.Files, [&](const OpenFile& open) { return open.File == &file; });
        // What the phone sent and nobody read goes with the last file: the next open starts
        // afresh.
        if (state.Files.empty()) state.ToHost.clear();
        auto phone = machine.Phones.find(state.Phone);
        if (phone != machine.Phones.end()) {
            std::erase_if(phone->second.Removal,
                          [&](const RemovalRegistration& entry) { return entry.File == &file; });
        }
        cancelled = TakeFileRequests(state, file, 0);
        --machine.OpenFileCount;
        machine.Changed.notify_all();
    }
    EndLater(std::move(cancelled));
}

Submission Submit(const std::shared_ptr<IoRequest>& request) {
    MachineState& machine = Machine();
    std::unique_lock lock(machine.Lock);
    InterfaceState& state = *request->File->Interface;
    if (!state.Connected) return {Submission::Failed, ERROR_GEN_FAILURE};
    switch (request->Kind) {
        case RequestKind::Read:
            return SubmitRead(lock, state, request);
        case RequestKind::Write:
            return SubmitWrite(lock, state, request);
        case RequestKind::Control:
            break;
    }
    return SubmitControl(lock, state, request);
}

bool CancelRequests(const DeviceFile& file, DWORD thread, const OVERLAPPED* overlapped) {
    std::vector<Cancelled> cancelled;
    {
        std::lock_guard lock(Machine().Lock);
        cancelled = TakeFileRequests(*file.Interface, file, thread, overlapped);
    }
    const bool found = !cancelled.empty();
    EndLater(std::move(cancelled));
    return found;
}

void EndThreadRequests(DWORD thread) {
    std::vector<std::shared_ptr<IoRequest>> ended;
    {
        MachineState& machine = Machine();
        std::lock_guard lock(machine.Lock);
        for (const auto& state : machine.Interfaces) {
            for (auto it = state->Pending.begin(); it != state->Pending.end();) {
                if ((*it)->Thread == thread) {
                    state->AnsweredOnCancel.erase(it->get());
                    ended.push_back(*it);
                    it = state->Pending.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (!ended.empty()) machine.Changed.notify_all();
    }
    for (const auto& request : ended) {
        winapi::detail::CompleteRequest(*request, ERROR_OPERATION_ABORTED, nullptr, 0);
    }
}

void FailRequests(const std::vector<std::shared_ptr<IoRequest>>& requests) {
    for (const auto& request : requests) {
        winapi::detail::CompleteRequest(*request, ERROR_GEN_FAILURE, nullptr, 0);
    }
}

}  // namespace sim::detail

using namespace sim::detail;

namespace sim {

void SetRequestAnswer(PhoneId phone, std::size_t index, DWORD code, Answer answer) {
    std::lock_guard lock(Machine().Lock);
    InterfaceOf(Machine(), phone, index).Layout.Answers[code] = answer;
}

void SetOpenError(PhoneId phone, std::size_t index, DWORD error, unsigned times) {
    std::lock_guard lock(Machine().Lock);
    InterfaceSpec& layout = InterfaceOf(Machine(), phone, index).Layout;
    layout.OpenError = error;
    layout.OpenErrorTimes = error == ERROR_SUCCESS ? 0 : times;
}

void SetPreparation(PhoneId phone, Answer answer) {
    std::lock_guard lock(Machine().Lock);
    PhoneOf(Machine(), phone).Layout.Preparation = answer;
}

std::size_t PendingRequests(PhoneId phone, std::size_t index, RequestKind kind) {
    std::lock_guard lock(Machine().Lock);
    const std::shared_ptr<InterfaceState> state = FindInterface(Machine(), phone, index);
    if (!state) return 0;
    const auto& pending = state->Pending;
    return std::count_if(pending.begin(), pending.end(),
                         [&](const auto& r) { return r->Kind == kind; });
}

bool WaitPendingRequests(PhoneId phone, std::size_t index, RequestKind kind, std::size_t count,
                         DWORD timeoutMs) {
    MachineState& machine = Machine();
    std::unique_lock lock(machine.Lock);
    const std::shared_ptr<InterfaceState> state = FindInterface(machine, phone, index);
    if (!state) return count == 0;
    const auto& pending = state->Pending;
    return machine.Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return static_cast<std::size_t>(
                   std::count_if(pending.begin(), pending.end(),
                                 [&](const auto& r) { return r->Kind == kind; })) >= count;
    });
}

std::size_t OpenFiles(PhoneId phone, std::size_t index) {
    std::lock_guard lock(Machine().Lock);
    const std::shared_ptr<InterfaceState> state = FindInterface(Machine(), phone, index);
    return state ? state->Files.size() : 0;
}

std::size_t InterfaceOpens(PhoneId phone, std::size_t index) {
    std::lock_guard lock(Machine().Lock);
    const std::shared_ptr<InterfaceState> state = FindInterface(Machine(), phone, index);
    return state ? state->Opens : 0;
}

std::size_t RemovalEvents(PhoneId phone) {
    std::lock_guard lock(Machine().Lock);
    const auto found = Machine().Phones.find(phone);
    return found == Machine().Phones.end() ? 0 : found->second.Removal.size();
}

void SignalRemoval(PhoneId phone) {
    std::vector<RemovalRegistration> removal;
    {
        std::lock_guard lock(Machine().Lock);
        const auto found = Machine().Phones.find(phone);
        if (found == Machine().Phones.end()) return;
        removal = found->second.Removal;
    }
    for (const RemovalRegistration& entry : removal) {
        winapi::detail::EventReference(entry.Value).Set();
    }
}

std::size_t PhoneRecords() {
    std::lock_guard lock(Machine().Lock);
    return Machine().Phones.size();
}

}  // namespace sim
