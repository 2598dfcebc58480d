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
    // The last release stops a running media (each wait bounded) and leaves the owner's
    // keep-alive; the object goes when the last thread still on it has left too.
    ULONG InternalRelease() override;
    HRESULT ObjectQueryInterface(REFIID iid, void** out) override;
    ULONG ObjectAddRef() override;
    ULONG ObjectRelease() override;
    HRESULT InternalQueryInterface(REFIID iid, void** out) override;

    // IMediaMM, on the host's threads.
    HRESULT STDMETHODCALLTYPE Initialize(IUnknown* host) override;
    // Blocks while the media stops; the host gets one DeviceRemoved per device meanwhile.
    HRESULT STDMETHODCALLTYPE Uninitialize() override;
    HRESULT STDMETHODCALLTYPE GetMediaInfo(MM_MEDIA_INFO* info) override;
    // Holds ListLock while it copies; the array and its strings belong to the caller.
    HRESULT STDMETHODCALLTYPE GetDeviceList(MM_DEVICE_LIST* list) override;
    HRESULT STDMETHODCALLTYPE Refresh() override;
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
    // IServerModeMM: MM_E_NOT_INITIALIZED before Initialize, else the media's answer.
    HRESULT HostStartServer(DWORD service, IUnknown* sink) override;
    HRESULT HostStopServer(DWORD service) override;

    void OnLastHolderLeft() override;

private:
    // Releases the host reference that a lingering monitor kept, once it has ended (waits
    // for it at most the monitor's stop limit). False while it still runs.
    bool ReleaseParkedHostEvents();

    // Read on the monitor thread without a lock.
    std::atomic<bool> Initialized;
    // Set while Initialize starts the media: the first pass may list devices before
    // Initialized is set, and the host hears of each of them then.
    std::atomic<bool> Starting{false};
    std::atomic<IMediaEventsMM*> HostEvents;
    // The host's reference while a monitor that outlived Stop may still be calling it.
    IMediaEventsMM* ParkedHostEvents = nullptr;
};

// Fills `record` from `device` (MM_E_INVALIDARG, logged, when either fails the guard).
void BuildDeviceRecord(MM_DEVICE_INFO* record, CDevice* device);
// Frees the record's two strings and clears them.
void ReleaseDeviceRecord(MM_DEVICE_INFO* record);
