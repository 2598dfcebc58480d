// The media module object the host talks to: IMediaMM and IServerModeMM over the USB media,
// with the device list's notifications forwarded to the host's IMediaEventsMM.
#pragma once

#include <atomic>

#include "media/MediaImpl.h"
#include "module/CoBase.h"
#include "platform/HostInterfaces.h"

// IMediaMM and IServerModeMM name three methods exactly like operations of the media
// itself; the faces route those slots to their own names so that each keeps its meaning.
class CIFImplM : public CIFImpl<IMediaMM> {
public:
    HRESULT STDMETHODCALLTYPE CheckService(DWORD deviceId, DWORD service) final {
        return HostCheckService(deviceId, service);
    }

protected:
    virtual HRESULT HostCheckService(DWORD, DWORD) {
        return static_cast<HRESULT>(PureVirtualCall());
    }
};

class CIFImplSM : public CIFImpl<IServerModeMM> {
public:
    HRESULT STDMETHODCALLTYPE StartServer(DWORD service, IUnknown* sink) final {
        return HostStartServer(service, sink);
    }
    HRESULT STDMETHODCALLTYPE StopServer(DWORD service) final { return HostStopServer(service); }

protected:
    virtual HRESULT HostStartServer(DWORD, IUnknown*) {
        return static_cast<HRESULT>(PureVirtualCall());
    }
    virtual HRESULT HostStopServer(DWORD) { return static_cast<HRESULT>(PureVirtualCall()); }
};

class CCoMediaMM : public CCoBaseImpl, public CIFImplM, public CIFImplSM, public CMediaImpl {
public:
    CCoMediaMM();
    ~CCoMediaMM() override;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // Any thread. The media's life (media/MediaBase.h): a media whose teardown began is not
    // revived (0, nothing taken); the last release stops a running media (each wait bounded),
    // and the object goes when the last thread still on it has left too.
    ULONG InternalAddRef() override;
    ULONG InternalRelease() override;
    HRESULT ObjectQueryInterface(REFIID iid, void** out) override;
    ULONG ObjectAddRef() override;
    ULONG ObjectRelease() override;
    HRESULT InternalQueryInterface(REFIID iid, void** out) override;

    // IMediaMM, on the host's threads. MM_E_ALREADY_INITIALIZED from the start of an
    // Initialize to the end of the Uninitialize that follows it.
    HRESULT STDMETHODCALLTYPE Initialize(IUnknown* host) override;
    // Blocks while the media stops; the host gets one DeviceRemoved per device meanwhile, and
    // ConnectionLost on every open stream. Once it began, OpenStream and StartServer fail with
    // MM_E_NOT_INITIALIZED (also from inside those notifications); an OpenStream already
    // under way finishes first, with that answer too.
    HRESULT STDMETHODCALLTYPE Uninitialize() override;
    HRESULT STDMETHODCALLTYPE GetMediaInfo(MM_MEDIA_INFO* info) override;
    // Holds ListLock while it copies; the array and its strings belong to the caller.
    HRESULT STDMETHODCALLTYPE GetDeviceList(MM_DEVICE_LIST* list) override;
    HRESULT STDMETHODCALLTYPE Refresh() override;
    // Holds OpenLock for its whole run; MM_E_NOT_INITIALIZED unless the media runs from its
    // start to its end (a stream opened while an Uninitialize began is closed again).
    HRESULT STDMETHODCALLTYPE OpenStream(DWORD deviceId, DWORD service,
                                         IDataStreamMM** stream) override;
    HRESULT STDMETHODCALLTYPE ReservedA(DWORD a, DWORD b, DWORD c) override;
    HRESULT STDMETHODCALLTYPE ReservedB(DWORD a, DWORD b) override;

    // Device list notifications, on the monitor thread: forwarded to the host.
    HRESULT OnDeviceArrival(CDevice* device) override;
    HRESULT OnDeviceRemoval(CDevice* device) override;
    HRESULT OnDeviceChange(CDevice* device) override;
    HRESULT OnModuleEvent(DWORD value) override;

protected:
    // IMediaMM::CheckService: the media's answer, in every state.
    HRESULT HostCheckService(DWORD deviceId, DWORD service) override;
    // IServerModeMM: the media's answer; MM_E_NOT_INITIALIZED unless the media runs (for
    // StopServer: runs or stops, since a stop ends server mode anyway).
    HRESULT HostStartServer(DWORD service, IUnknown* sink) override;
    HRESULT HostStopServer(DWORD service) override;

    void OnLastHolderLeft() override;

private:
    // Where the host's Initialize and Uninitialize have brought the media. Starting: the
    // first pass may list devices before Running, and the host hears of each of them then.
    // Stopping: from the start of Uninitialize to its end.
    enum class State { Stopped, Starting, Running, Stopping };
    bool IsInitialized() const { return MediaState == State::Running; }
    // Arrivals and changes reach the host while the media starts or runs.
    bool Reporting() const {
        const State state = MediaState;
        return state == State::Starting || state == State::Running;
    }
    // Lets go of the host's sink; a monitor that outlived its stop keeps it until it ends.
    void DropHostEvents();

    // Read on the monitor thread without a lock.
    std::atomic<State> MediaState{State::Stopped};
    std::atomic<IMediaEventsMM*> HostEvents;
};

// Fills `record` from `device` (MM_E_INVALIDARG, logged, when either fails the guard).
void BuildDeviceRecord(MM_DEVICE_INFO* record, CDevice* device);
// Frees the record's two strings and clears them.
void ReleaseDeviceRecord(MM_DEVICE_INFO* record);
