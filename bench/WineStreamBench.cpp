// Windows build, run under Wine by the test command: an echo through a stream over a named
// pipe (the module opens the pipe by path as it opens a phone interface; a thread of this
// program is the phone and writes back every packet) against a round trip of the same bytes
// through a plain named pipe and an echo thread, both on the real system's waits and in the
// same run. Prints one line per OBEX packet length; vs_pipe is the plain pipe's time over the
// stream's. Then the stream's throughput one way at a time, frames of one length streamed for
// about a second: phone to host (a phone thread writes batches of whole frames, the host
// counts them in DataReceived) and host to phone (the host sends frame after frame, the phone
// thread counts the bytes), as MB/s (10^6 bytes) and frames/s. A measurement, never a
// pass/fail test: the exit status is non-zero only when a case cannot run at all.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "module/Module.h"
#include "streams/CoDSMM.h"
#include "tests/common/HostSink.h"

namespace {

using Bytes = std::vector<BYTE>;
using Clock = std::chrono::steady_clock;

Bytes ObexPacket(DWORD length) {
    Bytes packet{0x02, static_cast<BYTE>(length >> 8), static_cast<BYTE>(length & 0xFF)};
    for (DWORD i = 3; i < length; ++i) packet.push_back(static_cast<BYTE>(i * 7));
    return packet;
}

// The server end of a named pipe and a thread that writes back whatever arrives on it.
class EchoPipe {
public:
    explicit EchoPipe(const char* kind) {
        Name = std::string("\\\\.\\pipe\\usbmm-bench-") + kind + "-" +
               std::to_string(GetCurrentProcessId());
        Pipe = CreateNamedPipeA(Name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                65536, 65536, 0, nullptr);
        if (Pipe == INVALID_HANDLE_VALUE) return;
        Echo = std::thread([this] {
            if (!ConnectNamedPipe(Pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
            std::vector<BYTE> buffer(65536);
            for (;;) {
                DWORD got = 0;
                if (!ReadFile(Pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                              nullptr) ||
                    got == 0) {
                    return;
                }
                DWORD put = 0;
                if (!WriteFile(Pipe, buffer.data(), got, &put, nullptr) || put != got) return;
            }
        });
    }
    // The echo ends once its client closed; a client that never came is stood in for.
    ~EchoPipe() {
        if (Echo.joinable()) {
            HANDLE standIn = CreateFileA(Name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
            if (standIn != INVALID_HANDLE_VALUE) CloseHandle(standIn);
            Echo.join();
        }
        if (Pipe != INVALID_HANDLE_VALUE) CloseHandle(Pipe);
    }
    bool Ready() const { return Pipe != INVALID_HANDLE_VALUE; }

    std::string Name;

private:
    HANDLE Pipe = INVALID_HANDLE_VALUE;
    std::thread Echo;
};

// The host's stream callback: signals an event once the awaited number of bytes came.
class CountingHost : public host_fake::HostSink<IStreamEventsMM> {
public:
    CountingHost() : Arrived(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
    ~CountingHost() { CloseHandle(Arrived); }
    HRESULT STDMETHODCALLTYPE DataReceived(DWORD, const BYTE*) override {
        if (++Frames >= Awaited) SetEvent(Arrived);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ConnectionLost() override { return S_OK; }

    std::atomic<std::size_t> Frames{0};
    std::atomic<std::size_t> Awaited{1};
    HANDLE Arrived;
};

bool RoundTrip(HANDLE pipe, const Bytes& frame, Bytes& received) {
    DWORD put = 0;
    if (!WriteFile(pipe, frame.data(), static_cast<DWORD>(frame.size()), &put, nullptr)) {
        return false;
    }
    std::size_t have = 0;
    while (have < frame.size()) {
        DWORD got = 0;
        if (!ReadFile(pipe, received.data() + have, static_cast<DWORD>(frame.size() - have), &got,
                      nullptr) ||
            got == 0) {
            return false;
        }
        have += got;
    }
    return true;
}

// One length: stream and plain pipe in turn, for `rounds` round trips or about a second.
bool Measure(DWORD length, int rounds) {
    const Bytes frame = ObexPacket(length);
    EchoPipe phone("phone");
    EchoPipe plain("plain");
    if (!phone.Ready() || !plain.Ready()) return false;

    auto* object = new CCoDSMM();
    IDataStreamMM* stream = nullptr;
    object->QueryInterface(IID_IDataStreamMM, reinterpret_cast<void**>(&stream));
    DEVICE_DESCRIPTION description;
    description.Key = "bench";
    description.ObexPath = phone.Name;
    CDevice device;
    device.SetDeviceId(0x3001);
    device.SetDescription(description);
    CountingHost host;
    const bool opened = SUCCEEDED(object->BindDevice(&device)) &&
                        SUCCEEDED(object->ApplyDescription(description, 1)) &&
                        SUCCEEDED(stream->Advise(&host));
    HANDLE client = CreateFileA(plain.Name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    bool ok = opened && client != INVALID_HANDLE_VALUE;
    Bytes received(frame.size());
    Clock::duration streamed{}, piped{};
    int done = 0;
    const auto until = Clock::now() + std::chrono::seconds(1);
    for (; ok && done < rounds && Clock::now() < until; ++done) {
        host.Awaited = host.Frames + 1;
        const auto start = Clock::now();
        ok = SUCCEEDED(stream->Send(static_cast<DWORD>(frame.size()), frame.data())) &&
             WaitForSingleObject(host.Arrived, 10000) == WAIT_OBJECT_0;
        const auto echoed = Clock::now();
        ok = ok && RoundTrip(client, frame, received);
        const auto returned = Clock::now();
        streamed += echoed - start;
        piped += returned - echoed;
    }
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    stream->Close();
    stream->Release();
    if (!ok || done == 0) return false;
    const double streamUs = std::chrono::duration<double, std::micro>(streamed).count() / done;
    const double pipeUs = std::chrono::duration<double, std::micro>(piped).count() / done;
    std::printf("WineEchoThroughStream/length:%lu rounds=%d stream_us=%.1f pipe_us=%.1f "
                "vs_pipe=%.3f\n",
                static_cast<unsigned long>(length), done, streamUs, pipeUs, pipeUs / streamUs);
    std::fflush(stdout);
    return true;
}

// The phone end of one way of a throughput case: a named pipe whose thread either writes
// `batch` again and again (to the host) or reads and counts what arrives (from the host).
class OneWayPipe {
public:
    OneWayPipe(bool toHost, Bytes batch) : Batch(std::move(batch)) {
        Name = std::string("\\\\.\\pipe\\usbmm-bench-way-") + std::to_string(GetCurrentProcessId());
        Pipe = CreateNamedPipeA(Name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                65536, 65536, 0, nullptr);
        if (Pipe == INVALID_HANDLE_VALUE) return;
        Worker = std::thread([this, toHost] {
            if (!ConnectNamedPipe(Pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
            std::vector<BYTE> buffer(65536);
            while (!Stop) {
                DWORD moved = 0;
                const BOOL done =
                    toHost ? WriteFile(Pipe, Batch.data(), static_cast<DWORD>(Batch.size()), &moved,
                                       nullptr)
                           : ReadFile(Pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &moved,
                                      nullptr);
                if (!done || moved == 0) return;
                Moved += moved;
            }
        });
    }
    // The stream's close breaks the pipe, which ends the thread.
    ~OneWayPipe() {
        Stop = true;
        if (Worker.joinable()) Worker.join();
        if (Pipe != INVALID_HANDLE_VALUE) CloseHandle(Pipe);
    }
    bool Ready() const { return Pipe != INVALID_HANDLE_VALUE; }

    std::string Name;
    std::atomic<std::uint64_t> Moved{0};
    std::atomic<bool> Stop{false};

private:
    std::vector<BYTE> Batch;
    HANDLE Pipe = INVALID_HANDLE_VALUE;
    std::thread Worker;
};

bool Throughput(DWORD length, bool toHost) {
    const Bytes frame = ObexPacket(length);
    Bytes batch;
    while (batch.size() + frame.size() <= std::max<std::size_t>(65536, frame.size())) {
        batch.insert(batch.end(), frame.begin(), frame.end());
    }
    OneWayPipe phone(toHost, toHost ? batch : Bytes{});
    if (!phone.Ready()) return false;
    auto* object = new CCoDSMM();
    IDataStreamMM* stream = nullptr;
    object->QueryInterface(IID_IDataStreamMM, reinterpret_cast<void**>(&stream));
    DEVICE_DESCRIPTION description;
    description.Key = "bench";
    description.ObexPath = phone.Name;
    CDevice device;
    device.SetDeviceId(0x3001);
    device.SetDescription(description);
    CountingHost host;
    host.Awaited = ~std::size_t{0};
    bool ok = SUCCEEDED(object->BindDevice(&device)) &&
              SUCCEEDED(object->ApplyDescription(description, 1)) &&
              SUCCEEDED(stream->Advise(&host));
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(1);
    std::uint64_t frames = 0;
    if (toHost) {
        while (ok && Clock::now() < until) Sleep(10);
        frames = host.Frames;
    } else {
        while (ok && Clock::now() < until) {
            ok = SUCCEEDED(stream->Send(static_cast<DWORD>(frame.size()), frame.data()));
            ++frames;
        }
        // Until the phone has read every byte sent.
        const auto limit = Clock::now() + std::chrono::seconds(5);
        while (ok && phone.Moved < frames * frame.size() && Clock::now() < limit) Sleep(1);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    phone.Stop = true;
    stream->Close();
    stream->Release();
    if (!ok || frames == 0) return false;
    std::printf("WineThroughput/%s/length:%lu frames_per_s=%.0f MB_per_s=%.1f\n",
                toHost ? "phone_to_host" : "host_to_phone", static_cast<unsigned long>(length),
                static_cast<double>(frames) / seconds,
                static_cast<double>(frames) * static_cast<double>(frame.size()) / seconds / 1e6);
    std::fflush(stdout);
    return true;
}

}  // namespace

int main() {
    ModuleProcessAttach(GetModuleHandleA(nullptr));
    bool ok = true;
    for (const DWORD length : {64ul, 1024ul, 65535ul}) {
        if (!Measure(length, length > 4096 ? 500 : 3000)) {
            std::printf("WineEchoThroughStream/length:%lu failed\n",
                        static_cast<unsigned long>(length));
            ok = false;
        }
    }
    for (const bool toHost : {true, false}) {
        for (const DWORD length : {64ul, 512ul, 1024ul, 65535ul}) {
            if (!Throughput(length, toHost)) {
                std::printf("WineThroughput/%s/length:%lu failed\n",
                            toHost ? "phone_to_host" : "host_to_phone",
                            static_cast<unsigned long>(length));
                ok = false;
            }
        }
    }
    ModuleProcessDetach();
    return ok ? 0 : 1;
}
