#include "streams/ConnectionBase.h"

#include <cstring>

#include "module/AutoLock.h"
#include "module/Failure.h"
#include "streams/Registries.h"

CConnectionBase::CConnectionBase() noexcept {
    InitializeCriticalSection(&StateLock);
}

CConnectionBase::~CConnectionBase() {
    SwallowingBoundary([this] {
        ConnectionRegistry.Remove(this);
        DescriptionRegistry.Remove(&Description);
        Listener = nullptr;
    });
    DeleteCriticalSection(&StateLock);
}

HRESULT CConnectionBase::Open() {
    return static_cast<HRESULT>(PureVirtualCall());
}
HRESULT CConnectionBase::Close() {
    return static_cast<HRESULT>(PureVirtualCall());
}
HRESULT CConnectionBase::Write(DWORD, const BYTE*) {
    return static_cast<HRESULT>(PureVirtualCall());
}
HRESULT CConnectionBase::OpenIncoming() {
    return static_cast<HRESULT>(PureVirtualCall());
}
HRESULT CConnectionBase::CloseIncoming() {
    return static_cast<HRESULT>(PureVirtualCall());
}
void CConnectionBase::OnPacket(DWORD, const BYTE*) {
    PureVirtualCall();
}
void CConnectionBase::OnConnectionLost(CNotificationGate::Generation, CWaitBudget&) {
    PureVirtualCall();
}
HRESULT CConnectionBase::OnIncomingData(DWORD) {
    return E_FAIL;
}

HRESULT CConnectionBase::BindDevice(CDevice* device) {
    return ReturningBoundary([this, device] {
        if (!PassesPointerGuard(device)) return E_FAIL;
        DEVICE_DESCRIPTION description;
        device->GetDescription(description);
        CAutoLock lock(&StateLock);
        DeviceId = device->GetDeviceId();
        Description = std::move(description);
        return S_OK;
    });
}

HRESULT CConnectionBase::ApplyDescription(const DEVICE_DESCRIPTION& description, DWORD service) {
    return ReturningBoundary([&] {
        {
            CAutoLock lock(&StateLock);
            Service = service;
            FrameKind = FramingOf(service);
            Description = description;
            ResetFraming();
        }
        const HRESULT opened = Open();
        if (SUCCEEDED(opened)) DescriptionRegistry.Add(&Description);
        return opened;
    });
}

HRESULT CConnectionBase::StartIncoming(DWORD service, CConnectionListener* listener) {
    return ReturningBoundary([&] {
        {
            CAutoLock lock(&StateLock);
            Service = service;
            FrameKind = FramingOf(service);
            IncomingMode = true;
            ResetFraming();
            Listener = listener;
        }
        return OpenIncoming();
    });
}

HRESULT CConnectionBase::StopIncoming() {
    return ReturningBoundary([this] {
        const HRESULT closed = CloseIncoming();
        CAutoLock lock(&StateLock);
        IncomingMode = false;
        if (FramingIdle()) ResetFraming();
        Listener = nullptr;
        return closed;
    });
}

void CConnectionBase::ForgetOpen() noexcept {
    CAutoLock lock(&StateLock);
    if (FramingIdle()) ResetFraming();
    DescriptionRegistry.Remove(&Description);
    ClearDescription(Description);
}

HRESULT CConnectionBase::SendChecked(DWORD count, const BYTE* bytes) {
    if (count == 0 || !PassesPointerGuard(bytes)) return MM_E_WRITE_FAILED;
    return Write(count, bytes);
}

void CConnectionBase::ClearDescription(DEVICE_DESCRIPTION& description) noexcept {
    for (std::string* text :
         {&description.Key, &description.ObexPath, &description.SyncPath, &description.DmPath,
          &description.SyncClientPath, &description.Service0Path, &description.SecondObexPath,
          &description.Service5Path, &description.Service128Path}) {
        text->clear();
    }
    description.IdentifiedByQuery = false;
    description.Prepared = false;
}
