// What one device scan costs the monitor thread: deriving a Key from an interface path
// (against copying the same bytes), and a scan cycle over a list of 1, 10 and 100 devices.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "devices/DeviceList.h"
#include "devices/InstanceId.h"

namespace {

const char* const Path =
    "\\\\?\\usb#vid_1234&pid_00ab&mi_03#6&1a2b3c4d&0&0003#{4f919100-4adf-11d5-882d-00b0d02fe381}";

void CopyPath(benchmark::State& state) {
    char buffer[255];
    const std::size_t length = std::strlen(Path) + 1;
    for (auto _ : state) {
        std::memcpy(buffer, Path, length);
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(CopyPath);

void KeyFromPath(benchmark::State& state) {
    DEVICE_DESCRIPTION description;
    for (auto _ : state) {
        ParseInstanceId(Path, description, false);
        benchmark::DoNotOptimize(description.Key.data());
    }
}
BENCHMARK(KeyFromPath);

// Mark, refresh every listed device by its Key, sweep: a scan that finds nothing new.
void ScanCycle(benchmark::State& state) {
    CDeviceList list;
    std::vector<DEVICE_DESCRIPTION> found(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < found.size(); ++i) {
        found[i].Key = "VID_1234&PID_" + std::to_string(1000 + i) + "&";
        auto* device = new CDevice();
        device->SetDescription(found[i]);
        list.AddDevice(device);
    }
    for (auto _ : state) {
        list.MarkAllAbsent();
        for (const DEVICE_DESCRIPTION& description : found) list.RefreshDevice(description, nullptr);
        list.RemoveAbsentDevices();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ScanCycle)->Arg(1)->Arg(10)->Arg(100);

}  // namespace
