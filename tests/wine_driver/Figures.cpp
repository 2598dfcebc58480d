// Figures of the driver stage, printed, never checked: plug to DeviceArrived and unplug to
// DeviceRemoved (median of 20) with where the time goes, for a phone plugged again (its nodes
// known from before) and for a new phone each time, and an echo round trip through the phone
// bus driver against one through a plain named pipe under the same Wine, in the same run.
#include "tests/wine_driver/DriverFixture.h"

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

TEST_F(FiguresStage, Figures) {
    const Row again = Cycle(false);
    const Row fresh = Cycle(true);
    Phone phone = NamedPhone({"OBEX File Transfer", "SYNCML-SYNC"}, 0x00C0);
    phone.Serial = "FIGURES";
    phone.Prefix = "6&C0C0C0C0&0";
    const HostEvent arrived = PlugAndWait(9, phone);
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
}

}  // namespace
