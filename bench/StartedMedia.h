// For the benchmarks that go through the host's interfaces: the module loaded through
// TavLoadModule and started, with simulated phones whose OBEX interface echoes every write,
// and the cost counters that the benchmarks report. Benchmark thread only.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "module/Exports.h"
#include "platform/HostInterfaces.h"
#include "platform/PhoneDriver.h"
#include "sim/Machine.h"

namespace bench {

// Context switches of every thread of the process so far, voluntary or not.
inline long ProcessSwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// CPU time of every thread of the process so far, in seconds.
inline double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The host's media callback: counts the devices listed.
class CListingHost : public IMediaEventsMM {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (std::memcmp(&iid, &IID_IUnknown, sizeof(IID)) == 0 ||
            std::memcmp(&iid, &IID_IMediaEventsMM, sizeof(IID)) == 0) {
            *out = static_cast<IMediaEventsMM*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE ModuleEvent(GUID, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE DeviceArrived(DWORD, MM_DEVICE_INFO*) override { return Count(+1); }
    HRESULT STDMETHODCALLTYPE DeviceRemoved(MM_DEVICE_INFO*) override { return Count(-1); }
    HRESULT STDMETHODCALLTYPE DeviceChanged(MM_DEVICE_INFO*) override { return S_OK; }

    // True once `listed` devices are listed (10 s at most).
    bool WaitListed(int listed) {
        std::unique_lock<std::mutex> lock(Mutex);
        return Changed.wait_for(lock, std::chrono::seconds(10), [&] { return Listed == listed; });
    }

private:
    HRESULT Count(int change) {
        std::lock_guard<std::mutex> lock(Mutex);
        Listed += change;
        Changed.notify_all();
        return S_OK;
    }
    std::mutex Mutex;
    std::condition_variable Changed;
    int Listed = 0;
};

// The host's stream callback: counts frames and bytes and lets the benchmark wait for them.
class CCountingStreamHost : public IStreamEventsMM {
public:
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
    HRESULT STDMETHODCALLTYPE DataReceived(DWORD length, const BYTE*) override {
        std::lock_guard<std::mutex> lock(Mutex);
        ++Frames;
        Bytes += length;
        Changed.notify_all();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ConnectionLost() override { return S_OK; }

    // True once `count` frames came in all (10 s at most).
    bool WaitFrames(std::size_t count) {
        std::unique_lock<std::mutex> lock(Mutex);
        return Changed.wait_for(lock, std::chrono::seconds(10), [&] { return Frames >= count; });
    }

private:
    std::mutex Mutex;
    std::condition_variable Changed;
    std::size_t Frames = 0;
    std::size_t Bytes = 0;
};

// A phone with one OBEX interface whose application writes back every write as it came.
inline sim::PhoneSpec EchoPhone(int index) {
    sim::PhoneSpec phone;
    phone.Vendor = 0x1234;
    phone.Product = static_cast<WORD>(0x0E00 + index);
    phone.ParentInstance = "5&ECHO&0&" + std::to_string(index);
    phone.ParentIdPrefix = "6&ECHO&" + std::to_string(index);
    sim::InterfaceSpec obex;
    obex.InterfaceClass = GUID_PHONE_INTERFACE;
    obex.ServiceName = u"OBEX File Transfer";
    obex.DeviceName = u"Echo Phone";
    phone.Interfaces.push_back(obex);
    return phone;
}

// The media started (window and monitor threads running) with `phones` echoing phones, all
// listed: device 0x3001 is the first.
class CStartedMedia {
public:
    explicit CStartedMedia(int phones) {
        sim::Reset();
        for (int i = 0; i < phones; ++i) {
            const sim::PhoneId phone = sim::PlugPhone(EchoPhone(i));
            sim::SetPhoneApplication(phone, 0, [phone](std::vector<BYTE> written) {
                sim::PhoneSend(phone, 0, std::move(written));
            });
        }
        IUnknown* unknown = nullptr;
        if (FAILED(TavLoadModule(0, &unknown))) return;
        unknown->QueryInterface(IID_IMediaMM, reinterpret_cast<void**>(&Media));
        unknown->Release();
        Ready = Media != nullptr && SUCCEEDED(Media->Initialize(&Host)) && Host.WaitListed(phones);
    }
    ~CStartedMedia() {
        if (Media != nullptr) {
            Media->Uninitialize();
            Media->Release();
        }
        sim::Reset();
    }
    CStartedMedia(const CStartedMedia&) = delete;
    CStartedMedia& operator=(const CStartedMedia&) = delete;

    // The OBEX stream of the phone plugged `index`-th, advised to `host`; null on failure.
    IDataStreamMM* OpenObex(int index, IUnknown* host) {
        IDataStreamMM* stream = nullptr;
        if (FAILED(Media->OpenStream(0x3001 + index, 1, &stream)) || stream == nullptr) {
            return nullptr;
        }
        if (FAILED(stream->Advise(host))) {
            stream->Release();
            return nullptr;
        }
        return stream;
    }

    IMediaMM* Media = nullptr;
    CListingHost Host;
    bool Ready = false;
};

}  // namespace bench
