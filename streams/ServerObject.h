// One listening stream of server mode: a data stream opened in incoming mode on a phone's
// client-initiated interface, whose reader thread waits for the phone. When the phone sends
// first, the stream is handed to the host's IServerEventsMM; from then on the host uses it
// like any other stream.
//
// Server mode (streams/ServerMode.h) keeps these objects. An object is ended by
// ReleaseServerObject, then deleted; the destructor frees the object only.
#pragma once

#include <memory>
#include <vector>

#include "devices/Device.h"
#include "platform/HostInterfaces.h"
#include "platform/win32.h"
#include "streams/ConnectionListener.h"

class CCoDSMM;

class CServerObject : public CConnectionListener {
public:
    // The only service with a client-initiated interface.
    static constexpr DWORD ServerService = 3;

    CServerObject() noexcept;
    virtual ~CServerObject();
    CServerObject(const CServerObject&) = delete;
    CServerObject& operator=(const CServerObject&) = delete;

    // Host's thread (StartServer, no lock held; calls the sink's QueryInterface). A new
    // object listening for `device` on `service`, or the failure: MM_E_INVALIDARG (logged)
    // for a sink failing the guard, MM_E_OUTOFMEMORY (logged), the sink's QueryInterface
    // result when it lacks IServerEventsMM, MM_E_NO_SERVICE for a service other than 3 or a
    // device without a client-initiated interface, MM_E_OPEN_FAILED (details 2001, 2003).
    // A failed object has released what it took and is gone.
    static HRESULT CreateServerObject(DWORD service, IUnknown* sink, CDevice* device,
                                      std::unique_ptr<CServerObject>& created);

    // The stream's reader thread, under the stream's StateLock: the host's sink with a
    // reference for the caller, which hands the stream over (holding the stream for the
    // call) without touching this object, since the host may remove it from inside. The
    // reference is the object's own, handed over (one hand-over per listening open), so no
    // code of the host runs under the lock, AddRef included. Null after the first call.
    IServerEventsMM* TakeServerEvents() override;

    // Host's thread (StopServer, the media's stop), or a thread of this very stream from
    // inside one of its callbacks. Ends the incoming connection (waits at most 5000 ms for
    // each of the stream's threads, never for the calling one; an advised stream gets
    // ConnectionLost unless its loss was reported already), then lets go of the stream and
    // of the host's sink. May block and calls the host. S_OK.
    HRESULT ReleaseServerObject();

    DWORD GetService() const noexcept { return Service; }
    WORD GetDeviceId() const noexcept { return DeviceId; }

private:
    // Steps of CreateServerObject after the object exists; throws the failure.
    void Listen(DWORD service, IUnknown* sink, CDevice* device);

    CCoDSMM* Stream = nullptr;                    // alive while StreamInterface is held
    IDataStreamMM* StreamInterface = nullptr;     // the stream's first reference; ours
    IServerEventsMM* ServerEvents = nullptr;      // ours until handed over; EventsLock
    DWORD Service = 255;
    WORD DeviceId = 0;
    // Guards ServerEvents between the reader thread taking it for its call and its release.
    // A leaf: only the pointer changes hands under it.
    CRITICAL_SECTION EventsLock;
};

// Runs ReleaseServerObject on every object that passes the pointer guard and deletes it, in
// order, going on after a failure; leaves `objects` empty. The caller holds no lock: the
// objects were taken out of ServerObjects under ServerLock first, so a host calling back
// into server mode from inside a loss report finds none of them.
void ReleaseServerObjects(std::vector<CServerObject*>& objects);
