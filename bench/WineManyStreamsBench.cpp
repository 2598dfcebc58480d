// Windows build, run by hand under Wine: what an open stream costs a 32-bit host. For each
// count (10, 100 and 1000, or the counts given on the command line) a fresh host process opens
// that many streams at once on named pipes (the module opens a pipe by path as it opens a
// phone interface), sends a packet on every stream and waits for every echo, a few rounds,
// then reports, per stream, the address space reserved and committed, the working set, the
// threads and the handles that the open streams added, and the deepest stack seen on the
// module's reader threads. The phone is a second process: one thread answers every pipe
// through a completion port, so that the host's figures hold the host and the module alone.
// A measurement, never a pass/fail test: the exit status is non-zero only when a host cannot
// run at all.
#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "module/Module.h"
#include "streams/CoDSMM.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD PacketLength = 64;
constexpr int Rounds = 5;
constexpr DWORD EchoWaitMs = 30000;
constexpr DWORD PipeBuffer = 4096;
constexpr DWORD HostCheckMs = 1000;
constexpr std::uintptr_t MaxHandleValue = 0x40000;

std::string PipeName(DWORD host, std::size_t index) {
    return "\\\\.\\pipe\\usbmm-many-" + std::to_string(host) + "-" + std::to_string(index);
}

std::string ReadyName(DWORD host) { return "usbmm-many-ready-" + std::to_string(host); }

// ---- the phone process: every pipe echoed by one thread ----

struct EchoEnd {
    HANDLE Pipe = INVALID_HANDLE_VALUE;
    OVERLAPPED Over{};
    bool Writing = false;
    BYTE Buffer[PipeBuffer];
};

bool NextRead(EchoEnd& end) {
    end.Writing = false;
    return ReadFile(end.Pipe, end.Buffer, PipeBuffer, nullptr, &end.Over) ||
           GetLastError() == ERROR_IO_PENDING;
}

int RunPhone(DWORD host, std::size_t count) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    std::vector<std::unique_ptr<EchoEnd>> ends;
    for (std::size_t i = 0; i < count; ++i) {
        auto end = std::make_unique<EchoEnd>();
        end->Pipe = CreateNamedPipeA(PipeName(host, i).c_str(),
                                     PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_BYTE | PIPE_WAIT, 1, PipeBuffer, PipeBuffer, 0,
                                     nullptr);
        if (end->Pipe == INVALID_HANDLE_VALUE ||
            CreateIoCompletionPort(end->Pipe, port, i, 0) == nullptr) {
            return 1;
        }
        // A connect that completes at once posts nothing: the read starts here instead.
        if (ConnectNamedPipe(end->Pipe, &end->Over)) {
            if (!NextRead(*end)) return 1;
        } else if (GetLastError() == ERROR_PIPE_CONNECTED) {
            if (!NextRead(*end)) return 1;
        } else if (GetLastError() != ERROR_IO_PENDING) {
            return 1;
        }
        ends.push_back(std::move(end));
    }
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, ReadyName(host).c_str());
    if (ready == nullptr) return 1;
    SetEvent(ready);
    CloseHandle(ready);
    // A host that ended without closing every pipe (one that crashed) ends the phone too.
    HANDLE hostProcess = OpenProcess(SYNCHRONIZE, FALSE, host);
    std::vector<bool> connected(count, false);
    std::size_t open = count;
    while (open > 0) {
        DWORD got = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* over = nullptr;
        const BOOL done = GetQueuedCompletionStatus(port, &got, &key, &over, HostCheckMs);
        if (over == nullptr) {
            if (GetLastError() != WAIT_TIMEOUT) return 1;
            if (hostProcess != nullptr && WaitForSingleObject(hostProcess, 0) == WAIT_OBJECT_0) {
                return 1;
            }
            continue;
        }
        EchoEnd& end = *ends[key];
        bool going = done != FALSE;
        if (going && !connected[key]) {
            connected[key] = true;
            going = NextRead(end);
        } else if (going && !end.Writing && got > 0) {
            end.Writing = true;
            going = WriteFile(end.Pipe, end.Buffer, got, nullptr, &end.Over) ||
                    GetLastError() == ERROR_IO_PENDING;
        } else if (going) {
            going = NextRead(end);
        }
        if (!going) {
            CloseHandle(end.Pipe);
            --open;
        }
    }
    return 0;
}

// ---- the host process ----

// How deep the reader threads' stacks went. A notification on a thread paints the unused
// stack below it (256 KiB at most); one a round later finds the lowest painted word that was
// overwritten in between, by the module's reads, parsing and waits and by the system's code.
constexpr DWORD Paint = 0x5AC35AC3;
constexpr std::size_t PaintMargin = 512;           // kept clear for the painting frame
constexpr std::size_t PaintDepth = 256 * 1024;     // painted below the notification at most

struct StackDepth {
    std::atomic<std::size_t> AtNotification{0};
    std::atomic<std::size_t> Deepest{0};
    std::atomic<std::size_t> Reserved{0};
};
StackDepth Depth;

void RaiseTo(std::atomic<std::size_t>& figure, std::size_t value) {
    std::size_t seen = figure.load();
    while (value > seen && !figure.compare_exchange_weak(seen, value)) {
    }
}

using Address = std::uintptr_t;

volatile DWORD* Word(Address at) { return reinterpret_cast<volatile DWORD*>(at); }

__attribute__((noinline)) void PaintBelow(Address bottom, Address below) {
    for (Address at = bottom; at < below; at += sizeof(DWORD)) *Word(at) = Paint;
}

__attribute__((noinline)) Address FirstTouched(Address bottom, Address below) {
    Address at = bottom;
    while (at < below && *Word(at) == Paint) at += sizeof(DWORD);
    return at;
}

// The lowest committed, accessible address of the stack holding `here`, walking down the
// regions of its allocation to the guard page.
Address UsableBottom(Address here, Address* top) {
    MEMORY_BASIC_INFORMATION region;
    VirtualQuery(reinterpret_cast<const void*>(here), &region, sizeof region);
    const void* const stack = region.AllocationBase;
    Address bottom = reinterpret_cast<Address>(region.BaseAddress);
    *top = bottom + region.RegionSize;
    while (VirtualQuery(reinterpret_cast<const void*>(bottom - 1), &region, sizeof region) &&
           region.AllocationBase == stack && region.State == MEM_COMMIT &&
           (region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) == 0) {
        bottom = reinterpret_cast<Address>(region.BaseAddress);
    }
    Depth.Reserved = *top - reinterpret_cast<Address>(stack);
    return bottom;
}

// What was painted on each reader thread, by the top of its stack; room for every stream is
// made before they open. No thread_local: its storage is made on a thread's first use, which
// fails once the address space is full.
struct Painted {
    Address Top;
    Address Bottom;
    Address Below;
};
std::vector<Painted> PaintedStacks;  // under PaintLock
CRITICAL_SECTION PaintLock;

// The host's stream callback: counts the echoes of the current round.
class CountingHost : public IStreamEventsMM {
public:
    CountingHost() : Arrived(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
    ~CountingHost() { CloseHandle(Arrived); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (std::memcmp(&iid, &IID_IUnknown, sizeof(IID)) == 0 ||
            std::memcmp(&iid, &IID_IStreamEventsMM, sizeof(IID)) == 0) {
            *out = static_cast<IStreamEventsMM*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE DataReceived(DWORD, const BYTE*) override {
        volatile DWORD here = 0;
        const Address sp = reinterpret_cast<Address>(&here);
        if (Painting || Measuring) {
            Address top = 0;
            const Address bottom = UsableBottom(sp, &top);
            EnterCriticalSection(&PaintLock);
            auto painted = std::find_if(PaintedStacks.begin(), PaintedStacks.end(),
                                        [top](const Painted& area) { return area.Top == top; });
            if (painted == PaintedStacks.end() && PaintedStacks.size() < PaintedStacks.capacity()) {
                const Address below = sp - PaintMargin;
                PaintedStacks.push_back({top, std::max(bottom, below - PaintDepth), below});
                painted = PaintedStacks.end() - 1;
                PaintBelow(painted->Bottom, painted->Below);
            }
            const Painted area = painted == PaintedStacks.end() ? Painted{top, 0, 0} : *painted;
            LeaveCriticalSection(&PaintLock);
            RaiseTo(Depth.AtNotification, top - sp);
            if (Measuring && area.Below != 0) {
                RaiseTo(Depth.Deepest, top - FirstTouched(area.Bottom, area.Below));
            }
        }
        if (++Frames >= Awaited) SetEvent(Arrived);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ConnectionLost() override { return S_OK; }

    std::atomic<std::size_t> Frames{0};
    std::atomic<std::size_t> Awaited{1};
    std::atomic<bool> Painting{false};
    std::atomic<bool> Measuring{false};
    HANDLE Arrived;
};

struct Figures {
    double Reserved = 0;   // bytes of address space reserved or committed
    double Committed = 0;  // bytes committed, private
    double WorkingSet = 0;
    double Private = 0;
    double Threads = 0;
    double Handles = 0;
};

Figures Measure() {
    Figures figures;
    MEMORY_BASIC_INFORMATION region;
    for (const char* at = nullptr;
         VirtualQuery(at, &region, sizeof region) == sizeof region;
         at = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
        if (region.State != MEM_FREE) figures.Reserved += region.RegionSize;
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) {
            figures.Committed += region.RegionSize;
        }
        if (static_cast<const char*>(region.BaseAddress) + region.RegionSize < at) break;
    }
    PROCESS_MEMORY_COUNTERS_EX memory{};
    memory.cb = sizeof memory;
    if (GetProcessMemoryInfo(GetCurrentProcess(),
                             reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory)) {
        figures.WorkingSet = static_cast<double>(memory.WorkingSetSize);
        figures.Private = static_cast<double>(memory.PrivateUsage);
    }
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 thread{};
    thread.dwSize = sizeof thread;
    for (BOOL more = Thread32First(snapshot, &thread); more;
         more = Thread32Next(snapshot, &thread)) {
        if (thread.th32OwnerProcessID == GetCurrentProcessId()) figures.Threads += 1;
    }
    CloseHandle(snapshot);
    // Counted by asking after every handle value, as not every system keeps the count.
    for (Address value = 4; value < MaxHandleValue; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) figures.Handles += 1;
    }
    return figures;
}

// One stream open on the phone's pipe `index`, with its device record.
struct OpenStream {
    CDevice Device;
    IDataStreamMM* Stream = nullptr;
};

std::unique_ptr<OpenStream> Open(DWORD host, std::size_t index, CountingHost& sink) {
    auto open = std::make_unique<OpenStream>();
    auto* object = new CCoDSMM();
    object->QueryInterface(IID_IDataStreamMM, reinterpret_cast<void**>(&open->Stream));
    DEVICE_DESCRIPTION description;
    description.Key = "many";
    description.ObexPath = PipeName(host, index);
    open->Device.SetDeviceId(static_cast<WORD>(0x3001 + index % 0x1000));
    open->Device.SetDescription(description);
    if (FAILED(object->BindDevice(&open->Device)) ||
        FAILED(object->ApplyDescription(description, 1)) ||
        FAILED(open->Stream->Advise(&sink))) {
        open->Stream->Release();
        return nullptr;
    }
    return open;
}

void Close(std::vector<std::unique_ptr<OpenStream>>& streams) {
    for (auto& open : streams) {
        open->Stream->Close();
        open->Stream->Release();
    }
    streams.clear();
}

// Sends a packet on every stream; true once every echo came.
bool EchoRound(std::vector<std::unique_ptr<OpenStream>>& streams, CountingHost& sink) {
    std::vector<BYTE> packet{0x02, 0, static_cast<BYTE>(PacketLength)};
    packet.resize(PacketLength, 0x5A);
    sink.Awaited = sink.Frames + streams.size();
    for (auto& open : streams) {
        if (FAILED(open->Stream->Send(PacketLength, packet.data()))) return false;
    }
    return WaitForSingleObject(sink.Arrived, EchoWaitMs) == WAIT_OBJECT_0;
}

HANDLE StartSelf(const std::string& arguments) {
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string line = std::string("\"") + path + "\" " + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return nullptr;
    }
    CloseHandle(process.hThread);
    return process.hProcess;
}

double Kib(double bytes) { return bytes / 1024; }

int RunHost(std::size_t count) {
    ModuleProcessAttach(GetModuleHandleA(nullptr));
    InitializeCriticalSection(&PaintLock);
    PaintedStacks.reserve(count + 1);
    const DWORD self = GetCurrentProcessId();
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, ReadyName(self).c_str());
    // One pipe more than streams: the first stream opens and closes before the measurement,
    // so that what the module sets up once per process is not counted per stream.
    HANDLE phone = StartSelf("phone " + std::to_string(self) + " " + std::to_string(count + 1));
    if (phone == nullptr || WaitForSingleObject(ready, EchoWaitMs) != WAIT_OBJECT_0) return 1;
    CountingHost sink;
    std::vector<std::unique_ptr<OpenStream>> streams;
    if (auto first = Open(self, count, sink)) streams.push_back(std::move(first));
    const bool warmed = streams.size() == 1 && EchoRound(streams, sink);
    Close(streams);
    if (!warmed) return 1;
    Sleep(200);  // the closed stream's threads end
    const Figures before = Measure();

    bool refused = false;
    const auto openStart = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        auto open = Open(self, i, sink);
        if (!open) {
            refused = true;
            break;
        }
        streams.push_back(std::move(open));
    }
    const double openMs =
        std::chrono::duration<double, std::milli>(Clock::now() - openStart).count();
    bool echoed = !streams.empty();
    const auto echoStart = Clock::now();
    for (int round = 0; echoed && round < Rounds; ++round) echoed = EchoRound(streams, sink);
    const double roundMs =
        std::chrono::duration<double, std::milli>(Clock::now() - echoStart).count() / Rounds;
    // Measured before the stacks are painted, as painting touches their pages.
    const Figures after = Measure();
    sink.Painting = true;
    echoed = echoed && EchoRound(streams, sink);
    sink.Measuring = true;
    echoed = echoed && EchoRound(streams, sink);
    const double n = streams.empty() ? 1.0 : static_cast<double>(streams.size());
    std::printf(
        "WineManyStreams/streams:%zu opened=%zu%s echoed=%s open_ms=%.0f round_ms=%.1f "
        "per_stream: reserved_kib=%.0f committed_kib=%.0f working_set_kib=%.0f "
        "private_kib=%.0f threads=%.2f handles=%.2f total: reserved_mib=%.0f threads=%.0f "
        "stack: reserved_kib=%.0f at_notification=%zu deepest=%zu\n",
        count, streams.size(),
        refused ? " (then an open failed)" : "",
        echoed ? "all" : "no", openMs, roundMs, Kib(after.Reserved - before.Reserved) / n,
        Kib(after.Committed - before.Committed) / n, Kib(after.WorkingSet - before.WorkingSet) / n,
        Kib(after.Private - before.Private) / n, (after.Threads - before.Threads) / n,
        (after.Handles - before.Handles) / n, after.Reserved / (1024 * 1024), after.Threads,
        Kib(static_cast<double>(Depth.Reserved.load())), Depth.AtNotification.load(),
        Depth.Deepest.load());
    std::fflush(stdout);
    Close(streams);
    if (WaitForSingleObject(phone, EchoWaitMs) != WAIT_OBJECT_0) TerminateProcess(phone, 1);
    CloseHandle(phone);
    CloseHandle(ready);
    ModuleProcessDetach();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "phone") == 0) {
        return RunPhone(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)),
                        std::strtoul(argv[3], nullptr, 10));
    }
    if (argc == 3 && std::strcmp(argv[1], "host") == 0) {
        return RunHost(std::strtoul(argv[2], nullptr, 10));
    }
    std::vector<std::size_t> counts{10, 100, 1000};
    if (argc > 1) {
        counts.clear();
        for (int i = 1; i < argc; ++i) counts.push_back(std::strtoul(argv[i], nullptr, 10));
    }
    bool ran = true;
    for (const std::size_t count : counts) {
        HANDLE host = StartSelf("host " + std::to_string(count));
        DWORD code = 1;
        ran = host != nullptr && WaitForSingleObject(host, INFINITE) == WAIT_OBJECT_0 &&
              GetExitCodeProcess(host, &code) && code == 0 && ran;
        if (host != nullptr) CloseHandle(host);
    }
    return ran ? 0 : 1;
}
