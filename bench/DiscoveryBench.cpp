// What finding phones costs: one enumeration pass that stages, probes and reports 1, 10, 100
// and 1000 simulated phones of 8 interfaces each (the driver answering at once), a pass over
// the same phones once they are reported (cpu_us_per_phone: CPU time of the whole process per
// phone and pass), the time from plugging one phone to the host's DeviceArrived, the time
// from the last of a staggered phone's interface starts to the host's complete picture
// (machine_ms), and how much a phone whose requests never answer delays another phone's
// arrival (added_machine_ms, against the same plug alone).
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "bench/StartedMedia.h"
#include "media/MediaImpl.h"
#include "module/Exports.h"
#include "platform/HostInterfaces.h"
#include "platform/PhoneDriver.h"
#include "sim/Machine.h"
#include "winapi/timescale.h"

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
    // Empties the list and what discovery followed, so that the next pass finds every phone
    // new.
    void ForgetAll() {
        RemoveAllDevices();
        Discovery.Forget();
    }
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
        // The passes measured find the phones whole: started one by one, a thousand phones
        // would take the machine minutes to plug.
        sim::PhoneSpec layout = BenchPhone(i);
        layout.Start = sim::PhoneStart::AllAtOnce();
        const sim::PhoneId phone = sim::PlugPhone(layout);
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
        media.ForgetAll();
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
    sim::PhoneSpec layout = BenchPhone(0);
    layout.Start = sim::PhoneStart::AllAtOnce();  // the starts one by one: LastStartToPicture
    for (auto _ : state) {
        const sim::PhoneId phone = sim::PlugPhone(layout);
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

// A host that keeps the id of the last device it was shown.
class CPictureHost : public bench::CListingHost {
public:
    HRESULT STDMETHODCALLTYPE DeviceArrived(DWORD type, MM_DEVICE_INFO* device) override {
        Last = device->DeviceId;
        return CListingHost::DeviceArrived(type, device);
    }
    std::atomic<DWORD> Last{0};
};

IMediaMM* StartedModule(IMediaEventsMM* host) {
    IUnknown* unknown = nullptr;
    IMediaMM* media = nullptr;
    if (FAILED(TavLoadModule(0, &unknown))) return nullptr;
    const HRESULT queried = unknown->QueryInterface(IID_IMediaMM, reinterpret_cast<void**>(&media));
    unknown->Release();
    if (FAILED(queried)) return nullptr;
    if (FAILED(media->Initialize(host))) {
        media->Release();
        return nullptr;
    }
    return media;
}

// Whether the host's latest device offers every service of BenchPhone.
bool WholePicture(IMediaMM* media, DWORD device) {
    for (DWORD service : {0u, 1u, 2u, 3u, 4u}) {
        if (media->CheckService(device, service) != S_OK) return false;
    }
    return true;
}

// Machine milliseconds until `done` holds (polled), at most 60 000.
template <class Condition>
double MachineMsUntil(Condition done) {
    const DWORD start = GetTickCount();
    while (!done() && GetTickCount() - start < 60000) Sleep(1);
    return static_cast<double>(GetTickCount() - start);
}

// A phone whose functions start one by one 40 ms apart (the unnamed main interface first):
// from the last start (PlugPhone returns then) to every service and the name being listed.
void LastStartToPicture(benchmark::State& state) {
    sim::Reset();
    winapi::SetTimeScale(0.1);
    CPictureHost host;
    IMediaMM* media = StartedModule(&host);
    if (media == nullptr) {
        state.SkipWithError("no module");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        sim::PhoneSpec layout = BenchPhone(0);
        layout.Start = sim::PhoneStart::OneByOne(40, {5, 6, 7, 0, 1, 2, 3, 4});
        const sim::PhoneId phone = sim::PlugPhone(layout);
        total += MachineMsUntil([&] { return WholePicture(media, host.Last); });
        state.PauseTiming();
        sim::UnplugPhone(phone);
        host.WaitListed(0);
        state.ResumeTiming();
    }
    state.counters["machine_ms"] = total / static_cast<double>(state.iterations());
    media->Uninitialize();
    media->Release();
    sim::Reset();
}
BENCHMARK(LastStartToPicture)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// Each iteration plugs BenchPhone(`index`) (after `before`, untimed) and takes the machine
// milliseconds until the host's picture of it is whole; then unplugs it. Mean and worst.
template <class Before>
void TimeArrivals(benchmark::State& state, IMediaMM* media, CPictureHost& host, int index,
                  Before before) {
    double total = 0, worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        before();
        state.ResumeTiming();
        const sim::PhoneId phone = sim::PlugPhone(BenchPhone(index));
        const double took = MachineMsUntil([&] { return WholePicture(media, host.Last); });
        total += took;
        if (took > worst) worst = took;
        state.PauseTiming();
        const DWORD listed = host.Last;
        sim::UnplugPhone(phone);
        MachineMsUntil([&] { return media->CheckService(listed, 1) != S_OK; });
        state.ResumeTiming();
    }
    state.counters["machine_ms"] = total / static_cast<double>(state.iterations());
    state.counters["worst_machine_ms"] = worst;
}

// One phone plugged while another's requests never answer (range 1), or alone (range 0):
// machine milliseconds from its plug to its arrival.
void ArrivalBesideASilentPhone(benchmark::State& state) {
    sim::Reset();
    winapi::SetTimeScale(0.01);
    CPictureHost host;
    IMediaMM* media = StartedModule(&host);
    if (media == nullptr) {
        state.SkipWithError("no module");
        return;
    }
    sim::PhoneId silent = 0;
    if (state.range(0) != 0) {
        sim::PhoneSpec layout = BenchPhone(1);
        for (sim::InterfaceSpec& entry : layout.Interfaces) {
            for (DWORD code : {DWORD{IOCTL_USBPHONE_GET_SERVICE_NAME},
                               DWORD{IOCTL_USBPHONE_GET_DEVICE_INFO}}) {
                entry.Answers[code] = sim::Answer::Never();
            }
        }
        silent = sim::PlugPhone(layout);
    }
    TimeArrivals(state, media, host, 0, [] {});
    if (silent != 0) sim::UnplugPhone(silent);
    media->Uninitialize();
    media->Release();
    sim::Reset();
}
BENCHMARK(ArrivalBesideASilentPhone)->Arg(0)->Arg(1)->UseRealTime()->Iterations(10)
    ->Unit(benchmark::kMillisecond);


// Many phones whose requests never answer, plugged before the media starts, then one normal
// phone: machine milliseconds (scale 1, so CPU time counts whole) from its plug to its whole
// picture. The silent phones' round is under way when it comes.
void ArrivalBesideSilentPhones(benchmark::State& state) {
    sim::Reset();
    const int silentPhones = static_cast<int>(state.range(0));
    sim::PhoneId first = 0;
    for (int i = 0; i < silentPhones; ++i) {
        sim::PhoneSpec layout = BenchPhone(i);
        layout.Start = sim::PhoneStart::AllAtOnce();
        for (sim::InterfaceSpec& entry : layout.Interfaces) {
            for (DWORD code : {DWORD{IOCTL_USBPHONE_GET_SERVICE_NAME},
                               DWORD{IOCTL_USBPHONE_GET_DEVICE_INFO}}) {
                entry.Answers[code] = sim::Answer::Never();
            }
        }
        const sim::PhoneId silent = sim::PlugPhone(layout);
        if (i == 0) first = silent;
    }
    CPictureHost host;
    IMediaMM* media = StartedModule(&host);
    if (media == nullptr) {
        state.SkipWithError("no module");
        return;
    }
    TimeArrivals(state, media, host, silentPhones, [&] {
        // The silent phones' requests are out.
        (void)MachineMsUntil([&] {
            return sim::PendingRequests(first, 0, sim::RequestKind::Control) > 0;
        });
    });
    media->Uninitialize();
    media->Release();
    sim::Reset();
}
BENCHMARK(ArrivalBesideSilentPhones)->Arg(4096)->UseRealTime()->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
