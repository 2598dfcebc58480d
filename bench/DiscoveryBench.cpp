// What finding phones costs: one enumeration pass that stages, probes and reports 1, 10, 100
// and 1000 simulated phones of 8 interfaces each (the driver answering at once), a pass over
// the same phones once they are reported (cpu_us_per_phone: CPU time of the whole process per
// phone and pass), and the time from plugging one phone to the host's DeviceArrived.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/StartedMedia.h"
#include "media/MediaImpl.h"
#include "module/Exports.h"
#include "platform/HostInterfaces.h"
#include "platform/PhoneDriver.h"
#include "sim/Machine.h"

namespace {

constexpr int InterfacesPerPhone = 8;

sim::PhoneSpec BenchPhone(int index) {
    static const char16_t* const services[] = {u"OBEX File Transfer", u"SYNCML-SYNC",
                                               u"SYNCML-DM", u"Kelvaro Services",
                                               u"SYNCML-SYNC-CLIENT-INIT", nullptr};
    sim::PhoneSpec phone;
    phone.Vendor = 0x1234;
    phone.Product = static_cast<WORD>(0x0100 + index);
    phone.ParentInstance = "5&BENCH&0&" + std::to_string(index);
    phone.ParentIdPrefix = "6&BENCH&" + std::to_string(index);
    for (unsigned number = 0; number < InterfacesPerPhone; ++number) {
        sim::InterfaceSpec layout;
        layout.InterfaceNumber = number;
        layout.DeviceName = u"Bench Phone";
        if (number < 6) {
            layout.InterfaceClass = GUID_PHONE_INTERFACE;
            if (services[number] != nullptr) layout.ServiceName = services[number];
        } else {
            layout.InterfaceClass =
                number == 6 ? GUID_PHONE_SERVICE0_INTERFACE : GUID_PHONE_SERVICE5_INTERFACE;
        }
        phone.Interfaces.push_back(layout);
    }
    return phone;
}

// A USB media that is never started: the benchmark runs its passes on its own thread.
class CBenchMedia : public CMediaImpl {
public:
    std::size_t Reported() { return GetDeviceCount() & 0xFFFF; }
};

// CPU microseconds per phone and pass.
void SetCpuPerPhone(benchmark::State& state, double cpu, int phones) {
    if (state.iterations() == 0) return;
    state.counters["cpu_us_per_phone"] =
        cpu * 1e6 / static_cast<double>(state.iterations()) / static_cast<double>(phones);
}

sim::PhoneId PlugPhones(int count) {
    sim::Reset();
    sim::PhoneId first = 0;
    for (int i = 0; i < count; ++i) {
        const sim::PhoneId phone = sim::PlugPhone(BenchPhone(i));
        if (i == 0) first = phone;
    }
    return first;
}

// Every phone new to the pass: staged, prepared, 8 interfaces asked, named and reported.
void EnumerationPass(benchmark::State& state) {
    const int phones = static_cast<int>(state.range(0));
    const sim::NodeId changed = sim::PhoneNode(PlugPhones(phones));
    CBenchMedia media;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        media.RemoveAllDevices();
        // The tree changes before a first pass, as phones arriving change it: the machine
        // makes its device-info sets afresh.
        sim::SetNodeClass(changed, sim::SetupClassUsb);
        state.ResumeTiming();
        const double before = bench::ProcessCpuSeconds();
        media.MarkAllAbsent();
        media.EnumerateDevices();
        media.RemoveAbsentDevices();
        cpu += bench::ProcessCpuSeconds() - before;
    }
    if (media.Reported() != static_cast<std::size_t>(phones)) state.SkipWithError("not reported");
    SetCpuPerPhone(state, cpu, phones);
    sim::Reset();
}
BENCHMARK(EnumerationPass)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The same phones already reported: each is only marked present again.
void RepeatedPass(benchmark::State& state) {
    const int phones = static_cast<int>(state.range(0));
    PlugPhones(phones);
    CBenchMedia media;
    media.EnumerateDevices();
    double cpu = 0;
    for (auto _ : state) {
        const double before = bench::ProcessCpuSeconds();
        media.MarkAllAbsent();
        media.EnumerateDevices();
        media.RemoveAbsentDevices();
        cpu += bench::ProcessCpuSeconds() - before;
    }
    if (media.Reported() != static_cast<std::size_t>(phones)) state.SkipWithError("not reported");
    SetCpuPerPhone(state, cpu, phones);
    sim::Reset();
}
BENCHMARK(RepeatedPass)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// From PlugPhone (which returns once the window has its notifications) to DeviceArrived.
void PlugToArrival(benchmark::State& state) {
    sim::Reset();
    bench::CListingHost host;
    IUnknown* unknown = nullptr;
    IMediaMM* media = nullptr;
    if (FAILED(TavLoadModule(0, &unknown)) ||
        FAILED(unknown->QueryInterface(IID_IMediaMM, reinterpret_cast<void**>(&media)))) {
        state.SkipWithError("no module");
        return;
    }
    unknown->Release();
    if (FAILED(media->Initialize(&host))) {
        state.SkipWithError("no start");
        media->Release();
        return;
    }
    for (auto _ : state) {
        const sim::PhoneId phone = sim::PlugPhone(BenchPhone(0));
        host.WaitListed(1);
        state.PauseTiming();
        sim::UnplugPhone(phone);
        host.WaitListed(0);
        state.ResumeTiming();
    }
    media->Uninitialize();
    media->Release();
    sim::Reset();
}
BENCHMARK(PlugToArrival)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
