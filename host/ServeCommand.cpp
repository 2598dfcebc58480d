#include "host/ServeCommand.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "host/ExitCodes.h"
#include "host/Formatting.h"
#include "host/HexDump.h"
#include "host/HostEvents.h"
#include "host/HostObject.h"
#include "host/Interrupt.h"
#include "host/OpenCommand.h"
#include "host/StartFailure.h"

#ifndef _WIN32
#include "sim/ClientSession.h"
#endif

namespace {

constexpr DWORD ServerService = 3;

// What the module's threads reported, for the sink and for a waiting command. Any thread.
class CActivity {
public:
    explicit CActivity(ReportSink sink) : Sink(std::move(sink)) {}
    // `counter`, if given, counts the report for WaitFor.
    void Add(const Report& report, unsigned CActivity::*counter = nullptr) {
        std::lock_guard<std::mutex> lock(Mutex);
        Sink(report);
        if (counter != nullptr) ++(this->*counter);
        Changed.notify_all();
    }
    // Waits until `counter` reaches `count` (real milliseconds); false after the limit.
    bool WaitFor(unsigned CActivity::*counter, unsigned count, DWORD milliseconds) {
        std::unique_lock<std::mutex> lock(Mutex);
        return Changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                [&] { return this->*counter >= count; });
    }

    unsigned Incoming = 0;
    unsigned Frames = 0;
    unsigned Lost = 0;

private:
    const ReportSink Sink;
    std::mutex Mutex;
    std::condition_variable Changed;
};

// The callback of one phone-started stream: prints its frames and its loss.
class CServeStream : public CHostObject<IStreamEventsMM> {
public:
    CServeStream(std::shared_ptr<CActivity> activity, WORD device)
        : CHostObject(IID_IStreamEventsMM), Activity(std::move(activity)), Device(device) {}

    // The stream's reader thread; the bytes are valid only during the call.
    HRESULT STDMETHODCALLTYPE DataReceived(DWORD length, const BYTE* bytes) override {
        Activity->Add(FrameReport(++Frames, length, bytes), &CActivity::Frames);
        return S_OK;
    }
    // The stream's reader thread, or the thread that stops server mode or the media.
    HRESULT STDMETHODCALLTYPE ConnectionLost() override {
        Activity->Add({"ConnectionLost", "connection lost: device " + DeviceIdText(Device),
                       {{"device", DeviceIdText(Device)}}},
                      &CActivity::Lost);
        return S_OK;
    }

private:
    std::shared_ptr<CActivity> Activity;
    const WORD Device;
    unsigned Frames = 0;  // reader thread only
};

// The host's server-mode sink: reports each hand-over and advises the stream inside the
// call, so that the phone's first frame reaches it; keeps the streams until Stop.
class CServeSink : public CHostObject<IServerEventsMM> {
public:
    explicit CServeSink(std::shared_ptr<CActivity> activity)
        : CHostObject(IID_IServerEventsMM), Activity(std::move(activity)) {}

    // The stream's reader thread.
    HRESULT STDMETHODCALLTYPE IncomingConnection(DWORD service, IDataStreamMM* stream) override {
        MM_STREAM_INFO info{};
        (void)stream->GetInfo(&info);
        const std::string device = DeviceIdText(static_cast<WORD>(info.DeviceId));
        Activity->Add({"IncomingConnection",
                       "incoming connection: device " + device + " service " +
                           std::to_string(service),
                       {{"device", device}, {"service", service}}},
                      &CActivity::Incoming);
        auto* events = new CServeStream(Activity, info.DeviceId);
        const HRESULT advised = stream->Advise(events);
        if (FAILED(advised)) {
            Activity->Add({"CallFailed", "Advise failed: " + ResultName(advised),
                           {{"call", "Advise"}, {"result", ResultName(advised)}}, true});
            events->Release();
            return S_OK;
        }
        stream->AddRef();
        std::lock_guard<std::mutex> lock(Mutex);
        Streams.push_back({stream, events});
        return S_OK;
    }

    // Host's thread: the streams handed over so far, now the caller's.
    std::vector<std::pair<IDataStreamMM*, CServeStream*>> TakeStreams() {
        std::lock_guard<std::mutex> lock(Mutex);
        return std::exchange(Streams, {});
    }

private:
    std::shared_ptr<CActivity> Activity;
    std::mutex Mutex;
    std::vector<std::pair<IDataStreamMM*, CServeStream*>> Streams;
};

// Server mode for service 3 on one initialised media, from Start to Stop. Host's thread.
class CServeSession {
public:
    CServeSession(IMediaMM* media, ReportSink sink)
        : Activity(std::make_shared<CActivity>(std::move(sink))), Sink(new CServeSink(Activity)) {
        media->QueryInterface(IID_IServerModeMM, reinterpret_cast<void**>(&Server));
    }
    ~CServeSession() {
        Stop();
        if (Server != nullptr) Server->Release();
        Sink->Release();  // the module lets its references go when its objects are released
    }
    CServeSession(const CServeSession&) = delete;
    CServeSession& operator=(const CServeSession&) = delete;

    HRESULT Start() {
        const HRESULT started = Server != nullptr ? Server->StartServer(ServerService, Sink)
                                                  : E_NOINTERFACE;
        const long listening = Sink->ReferenceCount() - 1;
        Activity->Add({"StartServer",
                       "StartServer(" + std::to_string(ServerService) + "): " +
                           ResultName(started) + "; listening streams: " +
                           std::to_string(listening),
                       {{"service", ServerService},
                        {"result", ResultName(started)},
                        {"listeningStreams", listening}}});
        Started = SUCCEEDED(started);
        return started;
    }
    // StopServer, then the host lets go of every stream it kept.
    void Stop() {
        if (!Started) return;
        Started = false;
        const HRESULT stopped = Server->StopServer(ServerService);
        const long left = Sink->ReferenceCount() - 1;
        Activity->Add({"StopServer",
                       "StopServer(" + std::to_string(ServerService) + "): " +
                           ResultName(stopped) + "; listening streams left: " +
                           std::to_string(left),
                       {{"service", ServerService},
                        {"result", ResultName(stopped)},
                        {"listeningStreamsLeft", left}}});
        for (auto& [stream, events] : Sink->TakeStreams()) {
            stream->Close();
            stream->Release();
            events->Release();
        }
    }
    CActivity& Reports() { return *Activity; }

private:
    std::shared_ptr<CActivity> Activity;
    CServeSink* Sink;
    IServerModeMM* Server = nullptr;
    bool Started = false;
};

}  // namespace

int RunServeCommand(IMediaMM* media, DWORD seconds) {
    CPrintingHost host;
    const HRESULT initialized = media->Initialize(&host);
    int status = 1;
    if (FAILED(initialized)) {
        ReportStartFailure(initialized);
    } else {
        // The first scan runs right after the start.
        if (PauseUnlessInterrupted(2000)) {
            status = ExitInterrupted;
        } else {
            CServeSession session(media, PrintReport);
            if (SUCCEEDED(session.Start())) {
                status = 0;
                if (seconds == 0) {
                    std::printf("serving until Ctrl-C\n");
                } else {
                    std::printf("serving for %u s (Ctrl-C ends it)\n",
                                static_cast<unsigned>(seconds));
                }
                std::fflush(stdout);
                if (WaitForInterrupt(seconds)) status = ExitInterrupted;
            }
        }
        media->Uninitialize();
    }
    media->Release();
    return status;
}

#ifndef _WIN32

namespace {

// An OBEX connect (version 1.0, packets up to 0xFFFF bytes) with the Target header
// "SYNCML-SYNC", as a phone opens its synchronisation session: 21 bytes.
std::vector<BYTE> SyncOpening() {
    return {0x80, 0x00, 0x15, 0x10, 0x00, 0xFF, 0xFF, 0x46, 0x00, 0x0E, 'S',
            'Y',  'N',  'C',  'M',  'L',  '-',  'S',  'Y',  'N',  'C'};
}

}  // namespace

bool DemoServeMode(IMediaMM* media, sim::PhoneId phone, std::size_t clientInterface,
                   CTimeline& timeline, const std::function<bool()>& unplug) {
    constexpr DWORD WaitMs = 10000;
    CServeSession session(media, timeline.Sink());
    if (!timeline.Check(SUCCEEDED(session.Start()), "server mode did not start")) return false;
    timeline.Add({"Command", "the phone opens its SyncML session on its client-initiated channel",
                  {{"command", "phone opens its SyncML session"}}});
    bool happened = timeline.Check(
        sim::OpenClientSession(phone, clientInterface, SyncOpening(), {}, WaitMs) &&
            session.Reports().WaitFor(&CActivity::Frames, 1, WaitMs),
        "the phone's session did not reach the host");
    happened = unplug() && happened;
    happened = timeline.Check(session.Reports().WaitFor(&CActivity::Lost, 1, WaitMs),
                              "the open stream reported no ConnectionLost") &&
               happened;
    session.Stop();
    return happened;
}

#endif
