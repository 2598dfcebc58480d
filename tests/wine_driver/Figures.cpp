// Figures of the driver stage, printed, never checked: plug to DeviceArrived and unplug to
// DeviceRemoved (median of 20), and an echo round trip through the phone bus driver against
// one through a plain named pipe under the same Wine, in the same run.
#include "tests/wine_driver/DriverFixture.h"

#include <algorithm>
#include <cstdio>
#include <thread>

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

TEST_F(DriverStage, Figures) {
    Phone phone = NamedPhone({"OBEX File Transfer", "SYNCML-SYNC"}, 0x00C0);
    phone.Serial = "FIGURES";
    phone.Prefix = "6&C0C0C0C0&0";
    std::vector<double> arrivals, removals;
    for (int i = 0; i < Cycles; ++i) {
        const double plugged = NowMs();
        const HostEvent arrived = PlugAndWait(9, phone);
        arrivals.push_back(arrived.AtMs - plugged);
        const double unplugged = NowMs();
        const HostEvent removed = UnplugAndWait(9, 2);
        removals.push_back(removed.AtMs - unplugged);
    }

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
    std::printf("plug to DeviceArrived: median %.1f ms of %d (min %.1f, max %.1f)\n",
                Median(arrivals), Cycles, *std::min_element(arrivals.begin(), arrivals.end()),
                *std::max_element(arrivals.begin(), arrivals.end()));
    std::printf("unplug to DeviceRemoved: median %.1f ms of %d (min %.1f, max %.1f)\n",
                Median(removals), Cycles, *std::min_element(removals.begin(), removals.end()),
                *std::max_element(removals.begin(), removals.end()));
    std::printf("echo round trip, 7-byte frame: through the driver %.3f ms, named pipe %.3f ms "
                "(median of %d), ratio %.1f\n",
                driver, pipe, RoundTrips, pipe > 0 ? driver / pipe : 0.0);
}

}  // namespace
