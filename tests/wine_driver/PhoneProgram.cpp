#include "tests/wine_driver/PhoneProgram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/PhoneDriver.h"

namespace {

void CopyWide(WCHAR* target, size_t capacity, const std::string& text) {
    size_t i = 0;
    for (; i + 1 < capacity && i < text.size(); ++i) target[i] = static_cast<WCHAR>(text[i]);
    target[i] = 0;
}

// A UTF-16 text at `offset` of a zero-filled block of `size` bytes.
Bytes TextBlock(DWORD size, DWORD offset, const std::string& text) {
    Bytes block(size, 0);
    for (size_t i = 0; i < text.size() && offset + 2 * i + 1 < size; ++i) {
        block[offset + 2 * i] = static_cast<BYTE>(text[i]);
    }
    return block;
}

}  // namespace

std::string Phone::VidPid() const {
    char text[32];
    std::snprintf(text, sizeof text, "VID_%04X&PID_%04X", Vendor, Product);
    return text;
}

CPhoneProgram::CPhoneProgram() {
    Control.reset(CreateFileA(PHONEBUS_CONTROL_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    Stop.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!Control || !Stop) {
        ADD_FAILURE() << "the phone bus's control device does not open: " << GetLastError()
                      << " (is the driver installed? scripts/wine-driver-stage.sh)";
        return;
    }
    Running = true;
    Service = std::thread([this] { Serve(); });
}

CPhoneProgram::~CPhoneProgram() {
    if (!Running) return;
    std::vector<DWORD> numbers;
    {
        std::lock_guard<std::mutex> hold(Lock);
        for (const auto& entry : Phones) numbers.push_back(entry.first);
    }
    for (DWORD number : numbers) Unplug(number);
    SetEvent(Stop.get());
    Service.join();
}

DWORD CPhoneProgram::Plug(DWORD number, const Phone& phone) {
    auto plug = std::make_unique<PHONEBUS_PLUG>();
    std::memset(plug.get(), 0, sizeof(*plug));
    plug->Phone = number;
    plug->ChildCount = static_cast<ULONG>(phone.Interfaces.size());
    if (!phone.Prefix.empty()) {
        CopyWide(plug->ParentKey, ARRAYSIZE(plug->ParentKey), phone.VidPid() + "\\" + phone.Serial);
        CopyWide(plug->ParentIdPrefix, ARRAYSIZE(plug->ParentIdPrefix), phone.Prefix);
    }
    for (size_t i = 0; i < phone.Interfaces.size() && i < PHONEBUS_MAX_CHILDREN; ++i) {
        const PhoneInterface& face = phone.Interfaces[i];
        PHONEBUS_CHILD_NODE& node = plug->Children[i];
        char number[8];
        std::snprintf(number, sizeof number, "%02X", face.Number);
        char instance[8];
        std::snprintf(instance, sizeof instance, "%04X", face.Number);
        const std::string plain = "USB\\" + phone.VidPid();
        const std::string id = phone.Composite ? plain + "&MI_" + number : plain;
        node.InterfaceClass = face.Class;
        CopyWide(node.DeviceId, ARRAYSIZE(node.DeviceId), id);
        // Multi-string: the id, then (for an interface of a composite phone) the id without
        // its interface number.
        std::string ids = id + '\0';
        if (phone.Composite) ids += plain + '\0';
        for (size_t c = 0; c < ids.size() && c + 2 < ARRAYSIZE(node.HardwareIds); ++c) {
            node.HardwareIds[c] = static_cast<WCHAR>(static_cast<unsigned char>(ids[c]));
        }
        CopyWide(node.InstanceId, ARRAYSIZE(node.InstanceId),
                 phone.Composite ? phone.Prefix + "&" + instance : phone.Serial);
        CopyWide(node.Location, ARRAYSIZE(node.Location), phone.Location);
    }
    {
        std::lock_guard<std::mutex> hold(Lock);
        Removed[number] = 0;
        Plugged& plugged = Phones[number];
        plugged.Setup = phone;
        plugged.Children.assign(phone.Interfaces.size(), Child{});
    }
    const DWORD error = Call(IOCTL_PHONEBUS_PLUG, plug.get(), sizeof(*plug));
    if (error != 0) {
        std::lock_guard<std::mutex> hold(Lock);
        Phones.erase(number);
        return error;
    }
    return 0;
}

DWORD CPhoneProgram::Call(DWORD code, const void* input, DWORD length) {
    UniqueHandle done(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped = {};
    overlapped.hEvent = done.get();
    DWORD returned = 0;
    if (DeviceIoControl(Control.get(), code, const_cast<void*>(input), length, nullptr, 0,
                        &returned, &overlapped)) {
        return 0;
    }
    if (GetLastError() != ERROR_IO_PENDING) return GetLastError();
    return GetOverlappedResult(Control.get(), &overlapped, &returned, TRUE) ? 0 : GetLastError();
}

DWORD CPhoneProgram::Unplug(DWORD number) {
    const DWORD error = Call(IOCTL_PHONEBUS_UNPLUG, &number, sizeof number);
    std::lock_guard<std::mutex> hold(Lock);
    Phones.erase(number);
    ++Generation;
    Changed.notify_all();
    return error;
}

void CPhoneProgram::Answer(ULONG id, LONG status, const BYTE* data, DWORD length, bool signal) {
    std::vector<BYTE> buffer(PHONEBUS_ANSWER_HEADER + length);
    auto* answer = reinterpret_cast<PHONEBUS_ANSWER*>(buffer.data());
    answer->Id = id;
    answer->Status = status;
    answer->Signal = signal ? 1 : 0;
    answer->DataLength = length;
    if (length != 0) std::memcpy(buffer.data() + PHONEBUS_ANSWER_HEADER, data, length);
    // ERROR_NOT_FOUND: the request ended meanwhile (cancelled, or its phone unplugged).
    Call(IOCTL_PHONEBUS_ANSWER, buffer.data(), static_cast<DWORD>(buffer.size()));
}

void CPhoneProgram::FeedReads(Child& child, std::vector<Pending>& answers) {
    while (!child.WaitingReads.empty() && !child.ToModule.empty()) {
        const auto [id, length] = child.WaitingReads.front();
        child.WaitingReads.pop_front();
        ++child.Seen.AnsweredReads;
        const size_t count = std::min<size_t>(length, child.ToModule.size());
        answers.push_back({id, Bytes(child.ToModule.begin(), child.ToModule.begin() + count)});
        child.ToModule.erase(child.ToModule.begin(), child.ToModule.begin() + count);
    }
}

void CPhoneProgram::Send(DWORD number, DWORD child, const Bytes& bytes) {
    std::vector<Pending> answers;
    {
        std::lock_guard<std::mutex> hold(Lock);
        auto found = Phones.find(number);
        if (found == Phones.end() || child >= found->second.Children.size()) return;
        Child& state = found->second.Children[child];
        state.ToModule.insert(state.ToModule.end(), bytes.begin(), bytes.end());
        FeedReads(state, answers);
    }
    for (const Pending& answer : answers) {
        Answer(answer.Id, PHONEBUS_STATUS_SUCCESS, answer.Data.data(),
               static_cast<DWORD>(answer.Data.size()));
    }
}

Bytes CPhoneProgram::Received(DWORD number, DWORD child) {
    std::lock_guard<std::mutex> hold(Lock);
    auto found = Phones.find(number);
    if (found == Phones.end() || child >= found->second.Children.size()) return {};
    return found->second.Children[child].FromModule;
}

std::vector<Bytes> CPhoneProgram::Writes(DWORD number, DWORD child) {
    std::lock_guard<std::mutex> hold(Lock);
    auto found = Phones.find(number);
    if (found == Phones.end() || child >= found->second.Children.size()) return {};
    return found->second.Children[child].Written;
}

unsigned CPhoneProgram::RemovedNodes(DWORD number) {
    std::lock_guard<std::mutex> hold(Lock);
    return Removed[number];
}

CPhoneProgram::Counts CPhoneProgram::CountsOf(DWORD number, DWORD child) {
    std::lock_guard<std::mutex> hold(Lock);
    auto found = Phones.find(number);
    if (found == Phones.end() || child >= found->second.Children.size()) return {};
    Counts counts = found->second.Children[child].Seen;
    counts.Held = static_cast<unsigned>(found->second.Children[child].Held.size());
    counts.WaitingReads = static_cast<unsigned>(found->second.Children[child].WaitingReads.size());
    return counts;
}

bool CPhoneProgram::WaitUntil(const std::function<bool()>& done, DWORD limitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        unsigned seen;
        {
            std::lock_guard<std::mutex> hold(Lock);
            seen = Generation;
        }
        if (done()) return true;
        std::unique_lock<std::mutex> hold(Lock);
        if (!Changed.wait_until(hold, deadline, [&] { return Generation != seen; })) {
            hold.unlock();
            return done();
        }
    }
}

void CPhoneProgram::OnRequest(std::function<void(const PHONEBUS_REQUEST&)> hook) {
    std::lock_guard<std::mutex> hold(Lock);
    Hook = std::move(hook);
}

void CPhoneProgram::Handle(const PHONEBUS_REQUEST& request) {
    std::vector<Pending> reads;
    std::vector<ULONG> prepared;
    LONG status = PHONEBUS_STATUS_SUCCESS;
    Bytes output;
    bool answer = false, signal = false;
    std::function<void(const PHONEBUS_REQUEST&)> hook;
    {
        std::lock_guard<std::mutex> hold(Lock);
        hook = Hook;
        if (request.Kind == PHONEBUS_CANCELLED) {
            // By number alone: find the request wherever it waits.
            for (auto& [number, plugged] : Phones) {
                for (Child& child : plugged.Children) {
                    bool mine = child.Held.erase(request.Id) != 0;
                    for (auto read = child.WaitingReads.begin(); read != child.WaitingReads.end();
                         ++read) {
                        if (read->first != request.Id) continue;
                        child.WaitingReads.erase(read);
                        mine = true;
                        break;
                    }
                    if (mine) ++child.Seen.Cancelled;
                }
            }
        } else if (request.Kind == PHONEBUS_REMOVED) {
            ++Removed[request.Phone];
        } else if (request.Kind == PHONEBUS_STARTED) {
            auto found = Phones.find(request.Phone);
            if (found != Phones.end() &&
                ++found->second.Started == found->second.Children.size()) {
                prepared.swap(found->second.Preparing);
            }
        } else {
            auto found = Phones.find(request.Phone);
            if (found == Phones.end() || request.Child >= found->second.Children.size()) {
                answer = true;
                status = PHONEBUS_STATUS_UNSUCCESSFUL;
            } else {
                const Phone& phone = found->second.Setup;
                const PhoneInterface& face = phone.Interfaces[request.Child];
                Child& child = found->second.Children[request.Child];
                switch (request.Kind) {
                case PHONEBUS_READ:
                    ++child.Seen.Reads;
                    child.WaitingReads.emplace_back(request.Id, request.OutputLength);
                    FeedReads(child, reads);
                    break;
                case PHONEBUS_WRITE:
                    ++child.Seen.Writes;
                    if (face.HoldWrites) {
                        child.Held.insert(request.Id);
                        break;
                    }
                    child.Written.emplace_back(request.Data, request.Data + request.DataLength);
                    child.FromModule.insert(child.FromModule.end(), request.Data,
                                            request.Data + request.DataLength);
                    if (face.Obex) {
                        for (const Bytes& answer :
                             face.Obex->Take(request.Data, request.DataLength)) {
                            child.ToModule.insert(child.ToModule.end(), answer.begin(),
                                                  answer.end());
                        }
                        FeedReads(child, reads);
                    } else if (!face.Reply.empty()) {
                        child.ToModule.insert(child.ToModule.end(), face.Reply.begin(),
                                              face.Reply.end());
                        FeedReads(child, reads);
                    } else if (face.Echo) {
                        child.ToModule.insert(child.ToModule.end(), request.Data,
                                              request.Data + request.DataLength);
                        FeedReads(child, reads);
                    }
                    answer = true;
                    break;
                case PHONEBUS_CONTROL:
                    ++child.Seen.Controls;
                    if (face.Unanswered.count(request.Code) != 0) {
                        child.Held.insert(request.Id);
                        break;
                    }
                    answer = true;
                    switch (request.Code) {
                    case IOCTL_USBPHONE_GET_SERVICE_NAME:
                        output = TextBlock(PHONE_SERVICE_NAME_SIZE, PHONE_SERVICE_NAME_OFFSET,
                                           face.ServiceName);
                        break;
                    case IOCTL_USBPHONE_GET_INTERFACE_FLAG:
                        output.assign(4, 0);
                        std::memcpy(output.data(), &face.Flag, 4);
                        break;
                    case IOCTL_USBPHONE_GET_DEVICE_INFO:
                        output = TextBlock(PHONE_DEVICE_INFO_SIZE, PHONE_DEVICE_NAME_OFFSET,
                                           phone.Name);
                        break;
                    case IOCTL_USBPHONE_REGISTER_EVENT:
                        if (phone.Prepared == Phone::Preparation::AfterAllStarted &&
                            found->second.Started < found->second.Children.size()) {
                            found->second.Preparing.push_back(request.Id);
                            answer = false;
                        }
                        signal = true;
                        break;
                    default:
                        status = PHONEBUS_STATUS_INVALID_REQUEST;
                    }
                    break;
                }
            }
        }
        ++Generation;
        Changed.notify_all();
    }
    if (answer) {
        Answer(request.Id, status, output.data(), static_cast<DWORD>(output.size()), signal);
    }
    for (ULONG id : prepared) Answer(id, PHONEBUS_STATUS_SUCCESS, nullptr, 0, true);
    for (const Pending& read : reads) {
        Answer(read.Id, PHONEBUS_STATUS_SUCCESS, read.Data.data(),
               static_cast<DWORD>(read.Data.size()));
    }
    if (hook) hook(request);
    std::lock_guard<std::mutex> hold(Lock);
    ++Generation;
    Changed.notify_all();
}

void CPhoneProgram::Serve() {
    auto request = std::make_unique<PHONEBUS_REQUEST>();
    UniqueHandle done(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    for (;;) {
        OVERLAPPED overlapped = {};
        overlapped.hEvent = done.get();
        ResetEvent(done.get());
        DWORD returned = 0;
        if (!DeviceIoControl(Control.get(), IOCTL_PHONEBUS_GET_REQUEST, nullptr, 0,
                             request.get(), sizeof(*request), &returned, &overlapped) &&
            GetLastError() != ERROR_IO_PENDING) {
            ADD_FAILURE() << "GET_REQUEST failed: " << GetLastError();
            return;
        }
        const HANDLE events[] = {Stop.get(), done.get()};
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
            CancelIo(Control.get());
            GetOverlappedResult(Control.get(), &overlapped, &returned, TRUE);
            return;
        }
        if (!GetOverlappedResult(Control.get(), &overlapped, &returned, FALSE)) {
            ADD_FAILURE() << "GET_REQUEST ended with " << GetLastError();
            return;
        }
        Handle(*request);
    }
}
