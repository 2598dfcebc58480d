#include "media/CoMediaMM.h"

#include <cstring>
#include <memory>
#include <new>

#include "module/AutoLock.h"
#include "module/Failure.h"
#include "module/Module.h"
#include "streams/CoDSMM.h"

namespace {

bool SameIid(REFIID a, REFIID b) {
    return std::memcmp(&a, &b, sizeof(IID)) == 0;
}

}  // namespace

CCoMediaMM::CCoMediaMM() : HostEvents(nullptr) {}

CCoMediaMM::~CCoMediaMM() {
    // Every thread that ran on the object has left it: nothing calls the host any more.
    if (IMediaEventsMM* held = HostEvents.exchange(nullptr)) held->Release();
}

ULONG CCoMediaMM::InternalAddRef() {
    return HoldReference();
}

ULONG CCoMediaMM::InternalRelease() {
    return LeaveReference();
}

void CCoMediaMM::OnLastHolderLeft() {
    delete this;
}

void CCoMediaMM::DropHostEvents() {
    ReleaseAfterMonitor(HostEvents.exchange(nullptr));
}

HRESULT STDMETHODCALLTYPE CCoMediaMM::QueryInterface(REFIID iid, void** out) {
    return InternalQueryInterface(iid, out);
}
ULONG STDMETHODCALLTYPE CCoMediaMM::AddRef() {
    return InternalAddRef();
}
ULONG STDMETHODCALLTYPE CCoMediaMM::Release() {
    return InternalRelease();
}
HRESULT CCoMediaMM::ObjectQueryInterface(REFIID iid, void** out) {
    return InternalQueryInterface(iid, out);
}
ULONG CCoMediaMM::ObjectAddRef() {
    return InternalAddRef();
}
ULONG CCoMediaMM::ObjectRelease() {
    return InternalRelease();
}

HRESULT CCoMediaMM::InternalQueryInterface(REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    void* face = nullptr;
    if (SameIid(iid, IID_IUnknown)) {
        face = static_cast<CCoBaseImpl*>(this);
    } else if (SameIid(iid, IID_IMediaMM)) {
        face = static_cast<IMediaMM*>(this);
    } else if (SameIid(iid, IID_IServerModeMM)) {
        face = static_cast<IServerModeMM*>(this);
    }
    if (out == nullptr) return E_POINTER;
    if (face != nullptr && InternalAddRef() == 0) face = nullptr;
    *out = face;
    return face == nullptr ? E_NOINTERFACE : S_OK;
}

HRESULT STDMETHODCALLTYPE CCoMediaMM::Initialize(IUnknown* host) {
    return ReturningBoundary([this, host] {
        if (!PassesPointerGuard(host)) ThrowModuleError(MM_CODE_INVALIDARG, 0);
        State stopped = State::Stopped;
        if (!MediaState.compare_exchange_strong(stopped, State::Starting)) {
            return MM_E_ALREADY_INITIALIZED;
        }
        // A monitor of the last run that is still inside a scan shares what a start renews.
        if (!WaitForExitingMonitor()) {
            MediaState = State::Stopped;
            ThrowModuleError(MM_CODE_START_FAILED, 0);
        }
        IMediaEventsMM* events = nullptr;
        HRESULT result = host->QueryInterface(IID_IMediaEventsMM, reinterpret_cast<void**>(&events));
        HostEvents = events;
        if (SUCCEEDED(result)) result = Start();
        if (SUCCEEDED(result)) {
            MediaState = State::Running;
            return result;
        }
        (void)Stop();
        DropHostEvents();
        MediaState = State::Stopped;
        return result;
    });
}

HRESULT STDMETHODCALLTYPE CCoMediaMM::Uninitialize() {
    return ReturningBoundary([this] {
        State running = State::Running;
        if (HostEvents == nullptr ||
            !MediaState.compare_exchange_strong(running, State::Stopping)) {
            return MM_E_NOT_INITIALIZED;
        }
        // An OpenStream under way finds the media stopping when it ends, and gives its
        // stream up before it lets OpenLock go; any later one finds it at once.
        {
            const COpenTurn::CHeld opening(OpenTurn);
        }
        const HRESULT stopped = Stop();
        DropHostEvents();
        MediaState = State::Stopped;
        return stopped;
    });
}

HRESULT STDMETHODCALLTYPE CCoMediaMM::GetMediaInfo(MM_MEDIA_INFO* info) {
    return ReturningBoundary([this, info] {
        if (info == nullptr) return MM_E_INVALIDARG;
        info->ClassId = ModuleClassId;
        info->MediaType = ModuleMediaType;
        info->FixedCode = 3;
        info->DisplayName = SysAllocString(WTEXT("USB cable"));
        if (info->DisplayName == nullptr) throw std::bad_alloc();
        info->Initialized = IsInitialized() ? 1 : 0;
        info->FixedFlag = 1;
        info->FixedValue = 2;
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE CCoMediaMM::GetDeviceList(MM_DEVICE_LIST* list) {
    return ReturningBoundary([this, list] {
        if (list == nullptr) return MM_E_INVALIDARG;
        if (!PassesPointerGuard(list)) ThrowModuleError(MM_CODE_INVALIDARG, 0);
        CAutoLock lock(&ListLock);
        list->ClassId = ModuleClassId;
        list->MediaType = ModuleMediaType;
        list->EntryCount = static_cast<WORD>(GetDeviceCount() & 0xFFFF);
        list->Entries = nullptr;
        if (list->EntryCount == 0) return S_OK;
        const SIZE_T bytes = SIZE_T{list->EntryCount} * sizeof(MM_DEVICE_INFO);
        auto* entries = static_cast<MM_DEVICE_INFO*>(CoTaskMemAlloc(bytes));
        if (entries == nullptr) return MM_E_OUTOFMEMORY;
        std::memset(entries, 0, bytes);
        list->Entries = entries;
        DeviceCursor cursor;
        WORD index = 0;
        for (CDevice* device = FirstDevice(cursor); device != nullptr && index < list->EntryCount;
             device = NextDevice(cursor)) {
            BuildDeviceRecord(&entries[index++], device);
        }
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE CCoMediaMM::Refresh() {
    if (IsInitialized()) RequestRefresh();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CCoMediaMM::OpenStream(DWORD deviceId, DWORD service,
                                                 IDataStreamMM** stream) {
    return ReturningBoundary([=, this] {
        if (stream == nullptr) return MM_E_INVALIDARG;
        const COpenTurn::CHeld opening(OpenTurn);
        if (!IsInitialized()) return MM_E_NOT_INITIALIZED;
        // The monitor may remove the listed record at any moment: copy it under ListLock.
        std::unique_ptr<CDevice> device;
        {
            CAutoLock listed(&ListLock);
            CDevice* found = FindDeviceById(deviceId);
            if (found == nullptr) return MM_E_DEVICE_NOT_FOUND;
            device = std::make_unique<CDevice>(*found);
        }
        DEVICE_DESCRIPTION description;
        device->GetDescription(description);
        if (device->GetStatusFlags() != 0) ThrowModuleError(MM_CODE_OPEN_FAILED, 0);
        auto* created = new (std::nothrow) CCoDSMM();
        if (!PassesPointerGuard(created)) ThrowModuleError(MM_CODE_OUTOFMEMORY, 0);
        const HRESULT queried =
            created->QueryInterface(IID_IDataStreamMM, reinterpret_cast<void**>(stream));
        if (FAILED(queried)) {
            created->Destroy();
            *stream = nullptr;
            ThrowError(queried, 0);
        }
        (void)created->BindDevice(device.get());
        HRESULT opened = created->ApplyDescription(description, service);
        // An Uninitialize that began meanwhile waits for OpenLock: this stream would be dead
        // on arrival, so the host gets none.
        if (SUCCEEDED(opened) && !IsInitialized()) opened = MM_E_NOT_INITIALIZED;
        if (FAILED(opened)) {
            (*stream)->Release();
            *stream = nullptr;
        }
        return opened;
    });
}

HRESULT STDMETHODCALLTYPE CCoMediaMM::ReservedA(DWORD, DWORD, DWORD) {
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE CCoMediaMM::ReservedB(DWORD, DWORD) {
    return E_NOTIMPL;
}

HRESULT CCoMediaMM::HostCheckService(DWORD deviceId, DWORD service) {
    return static_cast<CMediaBase*>(this)->CheckService(deviceId, service);
}

HRESULT CCoMediaMM::HostStartServer(DWORD service, IUnknown* sink) {
    return ReturningBoundary([this, service, sink] {
        if (!IsInitialized()) return MM_E_NOT_INITIALIZED;
        return static_cast<CMediaBase*>(this)->StartServer(service, sink);
    });
}

HRESULT CCoMediaMM::HostStopServer(DWORD service) {
    return ReturningBoundary([this, service] {
        const State state = MediaState;
        if (state != State::Running && state != State::Stopping) return MM_E_NOT_INITIALIZED;
        return static_cast<CMediaBase*>(this)->StopServer(service);
    });
}

void BuildDeviceRecord(MM_DEVICE_INFO* record, CDevice* device) {
    if (!PassesPointerGuard(record) || !PassesPointerGuard(device)) {
        ThrowModuleError(MM_CODE_INVALIDARG, 0);
    }
    std::memset(record, 0, sizeof(*record));
    record->DeviceId = device->GetDeviceId();
    record->Name = device->GetName().release();
    record->Identifier = device->GetIdentifier().release();
    record->EventFlag = device->EventFlag ? 1 : 0;
    record->StatusFlags = device->GetStatusFlags();
}

void ReleaseDeviceRecord(MM_DEVICE_INFO* record) {
    if (PassesPointerGuard(record->Name)) SysFreeString(record->Name);
    if (PassesPointerGuard(record->Identifier)) SysFreeString(record->Identifier);
    record->Name = nullptr;
    record->Identifier = nullptr;
}

namespace {

// Builds the record, hands it to the host through `call`, and frees it again.
template <class Call>
void ForwardDevice(CDevice* device, Call&& call) {
    MM_DEVICE_INFO record;
    std::memset(&record, 0, sizeof(record));
    SwallowingBoundary([&] {
        BuildDeviceRecord(&record, device);
        call(&record);
    });
    ReleaseDeviceRecord(&record);
}

}  // namespace

HRESULT CCoMediaMM::OnDeviceArrival(CDevice* device) {
    IMediaEventsMM* events = HostEvents;
    if (PassesPointerGuard(events) && Reporting()) {
        ForwardDevice(device, [events](MM_DEVICE_INFO* r) { events->DeviceArrived(ModuleMediaType, r); });
    }
    return S_OK;
}

HRESULT CCoMediaMM::OnDeviceChange(CDevice* device) {
    IMediaEventsMM* events = HostEvents;
    if (PassesPointerGuard(events) && Reporting()) {
        ForwardDevice(device, [events](MM_DEVICE_INFO* r) { events->DeviceChanged(r); });
    }
    return S_OK;
}

HRESULT CCoMediaMM::OnDeviceRemoval(CDevice* device) {
    IMediaEventsMM* events = HostEvents;
    if (PassesPointerGuard(events)) {
        ForwardDevice(device, [events](MM_DEVICE_INFO* r) { events->DeviceRemoved(r); });
    }
    return S_OK;
}

HRESULT CCoMediaMM::OnModuleEvent(DWORD value) {
    SwallowingBoundary([this, value] {
        IMediaEventsMM* events = HostEvents;
        if (PassesPointerGuard(events)) events->ModuleEvent(ModuleClassId, value);
    });
    return S_OK;
}
