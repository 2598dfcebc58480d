// Figures of the driver stage, printed, never checked: plug to DeviceArrived and unplug to
// DeviceRemoved (median of 20) with where the time goes, for a phone plugged again (its nodes
// known from before) and for a new phone each time, and an echo round trip through the phone
// bus driver against one through a plain named pipe under the same Wine, in the same run.
// Also the threads an open USB stream adds to its host. Also how discovery converges: from the last interface's start to the host's complete
// picture, for each preparation answer, and the delay a phone whose requests go unanswered
// adds to another phone's arrival.
#include "tests/wine_driver/DriverFixture.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/PhoneDriver.h"

namespace {

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

const Bytes Packet = {0x80, 0x00, 0x07, 0x10, 0x00, 0xFF, 0xFE};
constexpr int Cycles = 20;
constexpr int RoundTrips = 200;

// Threads of this process now.
int ProcessThreads() {
    UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot.get(), &entry); more;
         more = Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    }
    return count;
}

// Median of the pipe's echo round trips; the echoing end runs on a thread of its own.
double PipeRoundTripMs() {
    const std::string name =
        "\\\\.\\pipe\\usbmm-figures-" + std::to_string(GetCurrentProcessId());
    UniqueFile server(CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
    EXPECT_TRUE(static_cast<bool>(server)) << GetLastError();
    std::thread echo([&] {
        ConnectNamedPipe(server.get(), nullptr);
        BYTE buffer[64];
        DWORD count = 0;
        while (ReadFile(server.get(), buffer, sizeof buffer, &count, nullptr) && count != 0) {
            DWORD written = 0;
            WriteFile(server.get(), buffer, count, &written, nullptr);
        }
    });
    UniqueFile client(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    std::vector<double> times;
    for (int i = 0; i < RoundTrips && client; ++i) {
        const double start = NowMs();
        DWORD count = 0;
        WriteFile(client.get(), Packet.data(), static_cast<DWORD>(Packet.size()), &count, nullptr);
        BYTE back[64];
        DWORD got = 0;
        while (got < Packet.size() &&
               ReadFile(client.get(), back + got, sizeof back - got, &count, nullptr)) {
            got += count;
        }
        times.push_back(NowMs() - start);
    }
    client.reset();
    echo.join();
    return Median(times);
}

// When the phone program saw what, on one clock with the host's events.
struct Timeline {
    std::mutex Lock;
    std::vector<double> Started;  // each child started by the PnP manager (its notice)
    std::vector<double> Removed;  // each child removed by it
    double Preparation = 0;       // the module's preparation request
    void Clear() {
        std::lock_guard<std::mutex> hold(Lock);
        Started.clear();
        Removed.clear();
        Preparation = 0;
    }
};

struct Row {
    std::vector<double> Arrival, LastStarted, Answered, Pass;
    std::vector<double> UnplugCall, Removal, LastRemoved;
};

void Print(const char* label, const std::vector<double>& values) {
    std::printf("  %-50s median %6.1f ms (min %6.1f, max %6.1f)\n", label, Median(values),
                *std::min_element(values.begin(), values.end()),
                *std::max_element(values.begin(), values.end()));
}

class FiguresStage : public DriverStage {
protected:
    // Plugs and unplugs `Cycles` times; `fresh` gives each plug nodes never seen before.
    Row Cycle(bool fresh) {
        Row row;
        Phones->OnRequest([this](const PHONEBUS_REQUEST& request) {
            const double now = NowMs();
            std::lock_guard<std::mutex> hold(Seen.Lock);
            if (request.Kind == PHONEBUS_STARTED) Seen.Started.push_back(now);
            if (request.Kind == PHONEBUS_REMOVED) Seen.Removed.push_back(now);
            if (request.Kind == PHONEBUS_CONTROL && request.Code == IOCTL_USBPHONE_REGISTER_EVENT) {
                Seen.Preparation = now;
            }
        });
        for (int i = 0; i < Cycles; ++i) {
            Phone phone = NamedPhone({"OBEX File Transfer", "SYNCML-SYNC"}, 0x00C0);
            phone.Serial = fresh ? "FRESH" + std::to_string(static_cast<long long>(NowMs() * 1000))
                                 : "FIGURES";
            phone.Prefix = "6&" + phone.Serial + "&0";
            Seen.Clear();
            const double plugged = NowMs();
            const HostEvent arrived = PlugAndWait(9, phone);
            {
                std::lock_guard<std::mutex> hold(Seen.Lock);
                const double last = Seen.Started.empty()
                                        ? plugged
                                        : *std::max_element(Seen.Started.begin(), Seen.Started.end());
                // The phone answers the preparation once its last child started, or at once
                // when the request comes later.
                const double answered = std::max(last, Seen.Preparation);
                row.Arrival.push_back(arrived.AtMs - plugged);
                row.LastStarted.push_back(last - plugged);
                row.Answered.push_back(answered - last);
                row.Pass.push_back(arrived.AtMs - answered);
            }
            const double unplugged = NowMs();
            const size_t before = Host->CountOf(HostEvent::Removed);
            EXPECT_EQ(Phones->Unplug(9), 0u);
            const double returned = NowMs();
            HostEvent removed{};
            EXPECT_TRUE(Host->WaitEvent(HostEvent::Removed, before, ArrivalLimitMs, &removed));
            WaitNodesRemoved(9, 2);
            std::lock_guard<std::mutex> hold(Seen.Lock);
            row.UnplugCall.push_back(returned - unplugged);
            row.Removal.push_back(removed.AtMs - unplugged);
            row.LastRemoved.push_back(
                Seen.Removed.empty() ? 0.0
                                     : *std::max_element(Seen.Removed.begin(), Seen.Removed.end()) -
                                           unplugged);
        }
        Phones->OnRequest({});
        return row;
    }
    Timeline Seen;
};

void PrintRow(const char* title, const Row& row) {
    std::printf("%s (2 interfaces, %d plugs)\n", title, Cycles);
    Print("plug to DeviceArrived", row.Arrival);
    Print("  plug to the last child started (Wine's PnP)", row.LastStarted);
    Print("  then to the preparation answer (phone program)", row.Answered);
    Print("  then to DeviceArrived (the module's pass)", row.Pass);
    Print("unplug to DeviceRemoved", row.Removal);
    Print("  the unplug request (removal events set)", row.UnplugCall);
    Print("  unplug to the last child removed (Wine's PnP)", row.LastRemoved);
}

// The first arrival after the first `skip` ones that carries `identifier`.
bool WaitArrivalOf(CMediaHost& host, size_t skip, const std::string& identifier, double* atMs) {
    for (;; ++skip) {
        HostEvent event{};
        if (!host.WaitEvent(HostEvent::Arrived, skip, ArrivalLimitMs, &event)) return false;
        if (event.Identifier != identifier) continue;
        *atMs = event.AtMs;
        return true;
    }
}

// A phone of three named main interfaces and one of service 5 (services 2 to 5).
Phone ConvergingPhone(Phone::Preparation prepared) {
    Phone phone = NamedPhone({"OBEX File Transfer", "SYNCML-SYNC", "SYNCML-DM"}, 0x00C1);
    phone.Serial = "CONVERGE";
    phone.Prefix = "6&C1C1C1C1&0";
    phone.Prepared = prepared;
    PhoneInterface five;
    five.Class = PHONEBUS_CLASS_SERVICE5;
    five.Number = 3;
    phone.Interfaces.push_back(five);
    return phone;
}

TEST_F(FiguresStage, Convergence) {
    Phones->OnRequest([this](const PHONEBUS_REQUEST& request) {
        std::lock_guard<std::mutex> hold(Seen.Lock);
        if (request.Kind == PHONEBUS_STARTED) Seen.Started.push_back(NowMs());
    });
    const struct {
        Phone::Preparation Prepared;
        const char* Title;
    } answers[] = {{Phone::Preparation::AtOnce, "preparation answered at once"},
                   {Phone::Preparation::AfterAllStarted, "preparation answered after all started"}};
    std::printf("last interface started to the complete picture (4 interfaces, %d plugs)\n",
                Cycles);
    for (const auto& answer : answers) {
        std::vector<double> complete, changes;
        for (int i = 0; i < Cycles; ++i) {
            Seen.Clear();
            const HostEvent arrived = PlugAndWait(9, ConvergingPhone(answer.Prepared));
            auto whole = [&] {
                for (DWORD service : {2u, 3u, 4u, 5u}) {
                    if (Host->Media()->CheckService(arrived.DeviceId, service) != S_OK) return false;
                }
                return true;
            };
            for (;;) {
                const size_t seen = Host->CountOf(HostEvent::Changed);
                if (whole() || !Host->WaitEvent(HostEvent::Changed, seen, ArrivalLimitMs, nullptr)) {
                    break;
                }
            }
            EXPECT_TRUE(whole());
            double last = arrived.AtMs;
            unsigned changed = 0;
            for (const HostEvent& event : Host->Events()) {
                if (event.What != HostEvent::Changed || event.DeviceId != arrived.DeviceId) continue;
                last = std::max(last, event.AtMs);
                ++changed;
            }
            {
                std::lock_guard<std::mutex> hold(Seen.Lock);
                if (!Seen.Started.empty()) {
                    complete.push_back(last - *std::max_element(Seen.Started.begin(),
                                                                Seen.Started.end()));
                }
            }
            changes.push_back(changed);
            UnplugAndWait(9, 4);
        }
        std::printf("%s\n", answer.Title);
        Print("last start to the complete picture", complete);
        std::printf("  %-50s median %4.0f (min %.0f, max %.0f)\n", "DeviceChanged after the arrival",
                    Median(changes), *std::min_element(changes.begin(), changes.end()),
                    *std::max_element(changes.begin(), changes.end()));
    }
    Phones->OnRequest({});

    // Another phone's arrival, alone and while a phone's requests of one kind go unanswered
    // (each of those waits its limit).
    Phone other = NamedPhone({"OBEX File Transfer", "SYNCML-SYNC"}, 0x00C2);
    other.Serial = "PUNCTUAL";
    other.Prefix = "6&C2C2C2C2&0";
    const std::string otherId = "0\\VID_1234&PID_00C2\\PUNCTUAL";
    constexpr int Delays = 3;
    auto arrival = [&](const Phone* silent) {
        if (silent != nullptr) {
            EXPECT_EQ(Phones->Plug(8, *silent), 0u);
            EXPECT_TRUE(Phones->WaitUntil([&] { return Phones->CountsOf(8, 0).Held != 0; },
                                          ArrivalLimitMs));
        }
        const size_t before = Host->CountOf(HostEvent::Arrived);
        const double plugged = NowMs();
        EXPECT_EQ(Phones->Plug(10, other), 0u);
        double at = plugged;
        EXPECT_TRUE(WaitArrivalOf(*Host, before, otherId, &at));
        EXPECT_EQ(Phones->Unplug(10), 0u);
        WaitNodesRemoved(10, 2);
        if (silent != nullptr) {
            EXPECT_EQ(Phones->Unplug(8), 0u);
            WaitNodesRemoved(8, 2);
        }
        return at - plugged;
    };
    std::vector<double> alone;
    for (int i = 0; i < Delays; ++i) alone.push_back(arrival(nullptr));
    std::printf("another phone's plug to DeviceArrived (2 interfaces, %d plugs each)\n", Delays);
    Print("alone", alone);
    const struct {
        DWORD Code;
        const char* Title;
    } silences[] = {{IOCTL_USBPHONE_GET_SERVICE_NAME, "while a phone's service names go unanswered"},
                    {IOCTL_USBPHONE_GET_DEVICE_INFO, "while a phone's name goes unanswered"}};
    for (const auto& silence : silences) {
        Phone silent = NamedPhone({"OBEX File Transfer", "SYNCML-SYNC"}, 0x00C3);
        silent.Serial = "SILENT";
        silent.Prefix = "6&C3C3C3C3&0";
        for (PhoneInterface& face : silent.Interfaces) face.Unanswered.insert(silence.Code);
        std::vector<double> delayed;
        for (int i = 0; i < Delays; ++i) delayed.push_back(arrival(&silent));
        Print(silence.Title, delayed);
    }
}

TEST_F(FiguresStage, Figures) {
    const Row again = Cycle(false);
    const Row fresh = Cycle(true);
    Phone phone = NamedPhone({"OBEX File Transfer", "SYNCML-SYNC"}, 0x00C0);
    phone.Serial = "FIGURES";
    phone.Prefix = "6&C0C0C0C0&0";
    const HostEvent arrived = PlugAndWait(9, phone);
    const int threadsBefore = ProcessThreads();
    IDataStreamMM* stream = nullptr;
    ASSERT_EQ(Host->Media()->OpenStream(arrived.DeviceId, 3, &stream), S_OK);
    CStreamSink sink;
    ASSERT_EQ(stream->Advise(&sink), S_OK);
    std::vector<double> echoes;
    for (int i = 0; i < RoundTrips; ++i) {
        const double start = NowMs();
        ASSERT_EQ(stream->Send(static_cast<DWORD>(Packet.size()), Packet.data()), S_OK);
        ASSERT_TRUE(sink.WaitFrames(static_cast<size_t>(i) + 1, StreamLimitMs));
        echoes.push_back(NowMs() - start);
    }
    const int streamThreads = ProcessThreads() - threadsBefore;
    EXPECT_EQ(stream->Close(), S_OK);
    stream->Release();
    UnplugAndWait(9, 2);

    const double driver = Median(echoes);
    const double pipe = PipeRoundTripMs();
    PrintRow("a phone plugged again", again);
    PrintRow("a new phone each time", fresh);
    std::printf("echo round trip, 7-byte frame: through the driver %.3f ms, named pipe %.3f ms "
                "(median of %d), ratio %.1f\n",
                driver, pipe, RoundTrips, pipe > 0 ? driver / pipe : 0.0);
    std::printf("threads an open USB stream adds: %d\n", streamThreads);
}

}  // namespace
