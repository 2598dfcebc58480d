// A small host of the unchanged module DLL: loads TavUSBMM.dll from this program's folder
// through TavLoadModule, initialises it, and records every device notification with the time
// it came; a stream sink records frames and losses. Waits have limits. Each sink can run test
// code inside its notifications (a hook, called on the module's thread with no lock of the
// sink held), as a hostile host would.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/HostInterfaces.h"
#include "platform/win32.h"
#include "tests/common/HostSink.h"

using Bytes = std::vector<BYTE>;

// Milliseconds on one clock for the whole program.
double NowMs();

struct HostEvent {
    enum Kind { Arrived, Removed, Changed } What;
    WORD DeviceId;
    std::string Name;
    std::string Identifier;
    DWORD StatusFlags;
    double AtMs;
};

// Thread-safe: the module's monitor thread reports, the test thread waits.
class CMediaHost : public host_fake::HostSink<IMediaEventsMM> {
public:
    CMediaHost();  // a failure to load or initialise is a test failure (check Media())
    ~CMediaHost();
    CMediaHost(const CMediaHost&) = delete;
    CMediaHost& operator=(const CMediaHost&) = delete;

    IMediaMM* Media() const { return MediaObject; }
    // The media's Initialize and Uninitialize, remembered so that the end uninitialises only
    // a started media. Any thread, also from inside a notification.
    HRESULT Initialize();
    HRESULT Uninitialize();
    // Runs inside DeviceArrived, DeviceRemoved and DeviceChanged, after the event is recorded.
    // Set before the notifications it is meant for.
    void OnNotification(std::function<void(HostEvent::Kind, WORD deviceId)> hook);
    std::vector<HostEvent> Events();
    // The first event after the first `skip` that matches `what`, waited for up to `limitMs`.
    bool WaitEvent(HostEvent::Kind what, size_t skip, DWORD limitMs, HostEvent* event);
    // Count of events of one kind.
    size_t CountOf(HostEvent::Kind what);

    HRESULT STDMETHODCALLTYPE ModuleEvent(GUID, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE DeviceArrived(DWORD mediaType, MM_DEVICE_INFO* device) override;
    HRESULT STDMETHODCALLTYPE DeviceRemoved(MM_DEVICE_INFO* device) override;
    HRESULT STDMETHODCALLTYPE DeviceChanged(MM_DEVICE_INFO* device) override;

private:
    void Record(HostEvent::Kind what, MM_DEVICE_INFO* device);

    HMODULE Module = nullptr;
    IMediaMM* MediaObject = nullptr;
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<HostEvent> Seen;
    bool Started = false;
    std::function<void(HostEvent::Kind, WORD)> Hook;
};

// The host's side of one stream.
class CStreamSink : public host_fake::HostSink<IStreamEventsMM> {
public:
    HRESULT STDMETHODCALLTYPE DataReceived(DWORD length, const BYTE* bytes) override;
    HRESULT STDMETHODCALLTYPE ConnectionLost() override;

    std::vector<Bytes> Frames();
    unsigned Losses();
    bool WaitFrames(size_t count, DWORD limitMs);
    bool WaitLoss(DWORD limitMs);
    // Run inside DataReceived (after the frame is recorded) and ConnectionLost (after the loss
    // is counted). Set before the stream is advised.
    void OnFrame(std::function<void()> hook) { FrameHook = std::move(hook); }
    void OnLoss(std::function<void()> hook) { LossHook = std::move(hook); }

private:
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<Bytes> Received;
    unsigned Lost = 0;
    std::function<void()> FrameHook, LossHook;
};

// The host's side of server mode: the streams the phones started, each advised to `events`
// inside the notification, as a host does. Like the other sinks here it lives on the test's
// side: it and `events` must outlive server mode, the streams' Close and the media's Uninitialize,
// and the streams must be let go (ReleaseStreams) before the module is unloaded.
class CServerSink : public host_fake::HostSink<IServerEventsMM> {
public:
    explicit CServerSink(IStreamEventsMM* events) : Events(events) {}
    ~CServerSink();
    HRESULT STDMETHODCALLTYPE IncomingConnection(DWORD service, IDataStreamMM* stream) override;

    // The first incoming stream (kept, with a reference), waited for up to `limitMs`.
    IDataStreamMM* WaitIncoming(DWORD limitMs, DWORD* service);
    // Lets go of the streams kept so far (before the module is unloaded).
    void ReleaseStreams();
    // Runs inside IncomingConnection before the stream is advised and kept. Set before server
    // mode starts.
    void OnIncoming(std::function<void(DWORD service, IDataStreamMM*)> hook) {
        Hook = std::move(hook);
    }

private:
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::pair<DWORD, IDataStreamMM*>> Incoming;
    IStreamEventsMM* Events;
    std::function<void(DWORD, IDataStreamMM*)> Hook;
};
