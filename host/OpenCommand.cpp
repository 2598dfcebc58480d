#include "host/OpenCommand.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "host/ExitCodes.h"
#include "host/HexDump.h"
#include "host/Formatting.h"
#include "host/HostEvents.h"
#include "host/StartFailure.h"
#include "module/Results.h"

namespace {

// The stream callback: reports each frame and the loss; the loss, or the frames awaited,
// also wake the command.
class CPrintingStream : public IStreamEventsMM {
public:
    CPrintingStream(ReportSink sink, unsigned framesAwaited)
        : Sink(std::move(sink)), FramesAwaited(framesAwaited),
          DoneEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~CPrintingStream() {
        if (DoneEvent != nullptr) CloseHandle(DoneEvent);
    }
    CPrintingStream(const CPrintingStream&) = delete;
    CPrintingStream& operator=(const CPrintingStream&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (std::memcmp(&iid, &IID_IUnknown, sizeof(IID)) == 0 ||
            std::memcmp(&iid, &IID_IStreamEventsMM, sizeof(IID)) == 0) {
            *out = static_cast<IStreamEventsMM*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++References); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--References); }

    // The connection's reader thread; the bytes are valid only during the call.
    HRESULT STDMETHODCALLTYPE DataReceived(DWORD length, const BYTE* bytes) override {
        Sink(FrameReport(++Frames, length, bytes));
        if (Frames == FramesAwaited && DoneEvent != nullptr) SetEvent(DoneEvent);
        return S_OK;
    }
    // The stream's reader thread.
    HRESULT STDMETHODCALLTYPE ConnectionLost() override {
        Sink({"ConnectionLost", "connection lost", nullptr});
        if (DoneEvent != nullptr) SetEvent(DoneEvent);
        return S_OK;
    }

    // Waits up to `milliseconds` for the loss or the frames awaited.
    void WaitDone(DWORD milliseconds) const {
        if (DoneEvent == nullptr) {
            Sleep(milliseconds);
        } else {
            (void)WaitForSingleObject(DoneEvent, milliseconds);
        }
    }

private:
    const ReportSink Sink;
    const unsigned FramesAwaited;
    std::atomic<long> References{0};
    unsigned Frames = 0;  // reader thread
    HANDLE DoneEvent;
};

int Failed(const ReportSink& sink, const char* call, HRESULT result) {
    sink({"CallFailed", std::string(call) + " failed: " + ResultName(result),
          {{"call", call}, {"result", ResultName(result)}}, true});
    return ExitCodeFor(result);
}

}  // namespace

bool AppendHex(const char* text, std::vector<BYTE>& bytes) {
    int high = -1;
    for (const char* c = text; *c != '\0'; ++c) {
        if (std::strchr(" :-,", *c) != nullptr) continue;
        if (!std::isxdigit(static_cast<unsigned char>(*c))) return false;
        const char digit[2] = {*c, '\0'};
        const int value = static_cast<int>(std::strtol(digit, nullptr, 16));
        if (high < 0) {
            high = value;
        } else {
            bytes.push_back(static_cast<BYTE>(high * 16 + value));
            high = -1;
        }
    }
    return high < 0;
}

bool AppendFile(const char* path, std::vector<BYTE>& bytes) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return false;
    BYTE chunk[4096];
    std::size_t read;
    while ((read = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + read);
    }
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

int ExchangeOnStream(IMediaMM* media, const OpenRequest& request, const ReportSink& sink) {
    const std::string target = "device " + DeviceIdText(static_cast<WORD>(request.Device)) +
                               " service " + std::to_string(request.Service);
    sink({"OpenStream", "open " + target,
          {{"device", DeviceIdText(static_cast<WORD>(request.Device))},
           {"service", request.Service}}});
    IDataStreamMM* stream = nullptr;
    HRESULT result = media->OpenStream(request.Device, request.Service, &stream);
    if (FAILED(result)) return Failed(sink, "OpenStream", result);
    MM_STREAM_INFO info{};
    if (SUCCEEDED(stream->GetInfo(&info))) {
        sink({"StreamOpened",
              "stream open: device " + DeviceIdText(static_cast<WORD>(info.DeviceId)) +
                  " service " + std::to_string(info.Service) + " media type " +
                  std::to_string(info.MediaType),
              {{"device", DeviceIdText(static_cast<WORD>(info.DeviceId))},
               {"service", info.Service},
               {"mediaType", info.MediaType}}});
    }
    CPrintingStream events(sink, request.ListenFrames);
    int status = 0;
    result = stream->Advise(&events);
    if (FAILED(result)) {
        status = Failed(sink, "Advise", result);
    } else if (!request.Data.empty()) {
        result = stream->Send(static_cast<DWORD>(request.Data.size()), request.Data.data());
        if (FAILED(result)) {
            status = Failed(sink, "Send", result);
        } else {
            sink({"Sent", "sent " + std::to_string(request.Data.size()) + " bytes",
                  {{"length", request.Data.size()}}});
        }
    }
    if (SUCCEEDED(result)) events.WaitDone(request.ListenMs);
    // Close stops the threads before it lets the callback go, so `events` may end here.
    stream->Close();
    stream->Release();
    sink({"StreamClosed", "stream closed", nullptr});
    return status;
}

int RunOpenCommand(IMediaMM* media, const OpenRequest& request) {
    CPrintingHost host;
    const HRESULT initialized = media->Initialize(&host);
    int status = 1;
    if (FAILED(initialized)) {
        ReportStartFailure(initialized);
    } else {
        Sleep(2000);  // the first scan runs right after the start
        status = ExchangeOnStream(media, request);
        media->Uninitialize();
    }
    media->Release();
    return status;
}

#ifndef _WIN32

namespace {

// The number of the first listed device that can carry streams (0 if none).
DWORD FirstStreamDevice(IMediaMM* media) {
    MM_DEVICE_LIST list;
    std::memset(&list, 0, sizeof(list));
    if (FAILED(media->GetDeviceList(&list))) return 0;
    DWORD found = 0;
    for (WORD i = 0; i < list.EntryCount; ++i) {
        if (found == 0 && list.Entries[i].StatusFlags == 0) found = list.Entries[i].DeviceId;
        SysFreeString(list.Entries[i].Name);
        SysFreeString(list.Entries[i].Identifier);
    }
    CoTaskMemFree(list.Entries);
    return found;
}

}  // namespace

bool DemoOpenStream(IMediaMM* media, sim::PhoneId phone, unsigned obexInterface,
                    const ReportSink& sink) {
    const DWORD device = FirstStreamDevice(media);
    if (device == 0) return false;
    // The phone answers every packet with a success response that carries the packet back,
    // in two chunks, so that the host sees one frame reassembled from two reads.
    sim::SetPhoneApplication(phone, obexInterface, [phone, obexInterface](const std::vector<BYTE>& in) {
        const DWORD length = static_cast<DWORD>(in.size()) + 3;
        std::vector<BYTE> answer{0xA0, static_cast<BYTE>(length >> 8),
                                 static_cast<BYTE>(length & 0xFF)};
        answer.insert(answer.end(), in.begin(), in.end());
        const std::size_t half = answer.size() / 2;
        sim::PhoneSend(phone, obexInterface,
                       std::vector<BYTE>(answer.begin(), answer.begin() + half));
        sim::PhoneSend(phone, obexInterface, std::vector<BYTE>(answer.begin() + half, answer.end()));
    });
    const auto command = [&sink](const std::string& line) {
        sink({"Command", "$ " + line, {{"command", line}}});
    };
    OpenRequest request;
    request.Device = device;
    request.Service = 1;
    request.Data = {0x80, 0x00, 0x07, 0x10, 0x00, 0xFF, 0xFE};  // an OBEX connect
    request.ListenMs = 10000;
    request.ListenFrames = 1;
    const std::string id = DeviceIdText(static_cast<WORD>(device));
    command("usbmm open " + id + " 1 80 00 07 10 00 FF FE");
    std::atomic<unsigned> frames{0};
    const ReportSink counting = [&sink, &frames](const Report& report) {
        if (report.Kind == "DataReceived") ++frames;
        sink(report);
    };
    const bool exchanged = ExchangeOnStream(media, request, counting) == 0 && frames == 1;
    sim::SetPhoneApplication(phone, obexInterface, {});

    command("usbmm open " + id + " 0   (a service the phone lacks)");
    request.Service = 0;
    (void)ExchangeOnStream(media, request, sink);
    command("usbmm open 0x3FFF 1   (no such device)");
    request.Device = 0x3FFF;
    request.Service = 1;
    (void)ExchangeOnStream(media, request, sink);
    return exchanged;
}

#endif
