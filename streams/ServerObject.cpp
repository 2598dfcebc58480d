#include "streams/ServerObject.h"

#include <new>
#include <utility>

#include "module/AutoLock.h"
#include "module/Failure.h"
#include "streams/CoDSMM.h"

CServerObject::CServerObject() noexcept {
    InitializeCriticalSection(&EventsLock);
}

CServerObject::~CServerObject() {
    DeleteCriticalSection(&EventsLock);
}

HRESULT CServerObject::CreateServerObject(DWORD service, IUnknown* sink, CDevice* device,
                                          std::unique_ptr<CServerObject>& created) {
    return ReturningBoundary([&] {
        if (!PassesPointerGuard(sink)) ThrowModuleError(MM_CODE_INVALIDARG, 0);
        std::unique_ptr<CServerObject> object(new (std::nothrow) CServerObject());
        if (!object) ThrowModuleError(MM_CODE_OUTOFMEMORY, 0);
        const HRESULT listening = ReturningBoundary([&] {
            object->Listen(service, sink, device);
            return S_OK;
        });
        if (FAILED(listening)) {
            // Also undoes an incoming open left half set up.
            (void)object->ReleaseServerObject();
            return listening;
        }
        created = std::move(object);
        return S_OK;
    });
}

void CServerObject::Listen(DWORD service, IUnknown* sink, CDevice* device) {
    Stream = new (std::nothrow) CCoDSMM();
    if (!PassesPointerGuard(Stream)) ThrowModuleError(MM_CODE_OUTOFMEMORY, 0);
    const HRESULT queried =
        Stream->InternalQueryInterface(IID_IDataStreamMM, reinterpret_cast<void**>(&StreamInterface));
    if (FAILED(queried)) {
        // Nothing holds the stream yet.
        Stream->Destroy();
        Stream = nullptr;
        ThrowResult(queried);
    }
    IServerEventsMM* events = nullptr;
    const HRESULT offered =
        sink->QueryInterface(IID_IServerEventsMM, reinterpret_cast<void**>(&events));
    {
        CAutoLock lock(&EventsLock);
        ServerEvents = events;
    }
    if (FAILED(offered)) ThrowResult(offered);
    if (PassesPointerGuard(device)) {
        (void)Stream->BindDevice(device);
        DeviceId = device->GetDeviceId();
    }
    Service = service;
    const HRESULT listening = Stream->StartIncoming(service, this);
    if (FAILED(listening)) ThrowResult(listening);
}

IServerEventsMM* CServerObject::TakeServerEvents() {
    CAutoLock lock(&EventsLock);
    IServerEventsMM* events = std::exchange(ServerEvents, nullptr);
    return PassesPointerGuard(events) ? events : nullptr;
}

HRESULT CServerObject::ReleaseServerObject() {
    return ReturningBoundary([this] {
        if (PassesPointerGuard(Stream)) (void)Stream->StopIncoming();
        IDataStreamMM* stream;
        IServerEventsMM* events;
        {
            CAutoLock lock(&EventsLock);
            stream = std::exchange(StreamInterface, nullptr);
            events = std::exchange(ServerEvents, nullptr);
        }
        // Without a reference of the host's own, the stream goes here.
        if (PassesPointerGuard(stream)) stream->Release();
        if (PassesPointerGuard(events)) events->Release();
        return S_OK;
    });
}

void ReleaseServerObjects(std::vector<CServerObject*>& objects) {
    std::vector<CServerObject*> taken;
    taken.swap(objects);
    for (CServerObject* object : taken) {
        if (!PassesPointerGuard(object)) continue;
        SwallowingBoundary([object] {
            (void)object->ReleaseServerObject();
            delete object;
        });
    }
}
