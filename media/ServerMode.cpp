// Server mode of the USB media: one listening stream per listed phone that has a
// client-initiated interface, and their removal once the phone has left the list.
//
// Locks: ServerLock and, always after it, ListLock, only while the walk decides, with copies
// of the devices, which objects to make or take out. The objects are created, released and
// the host called after both are let go, so a host calling back into server mode, or
// stopping the media, from inside a notification never waits for a lock held by a thread
// that waits for it.
#include <memory>
#include <vector>

#include "media/MediaImpl.h"
#include "module/AutoLock.h"
#include "module/Failure.h"
#include "streams/ServerObject.h"

namespace {

bool HasServerObject(const std::vector<CServerObject*>& objects, WORD deviceId, DWORD service) {
    for (const CServerObject* object : objects) {
        if (PassesPointerGuard(object) && object->GetDeviceId() == deviceId &&
            object->GetService() == service) {
            return true;
        }
    }
    return false;
}

}  // namespace

HRESULT CMediaImpl::StartServer(DWORD service, IUnknown* sink) {
    return ReturningBoundary([this, service, sink] {
        std::vector<std::unique_ptr<CDevice>> needing;
        {
            CAutoLock server(&ServerLock);
            CAutoLock list(&ListLock);
            DeviceCursor cursor = 0;
            for (CDevice* device = FirstDevice(cursor); device != nullptr;
                 device = NextDevice(cursor)) {
                if (HasServerObject(ServerObjects, device->GetDeviceId(), service)) continue;
                DEVICE_DESCRIPTION description;
                device->GetDescription(description);
                if (description.SyncClientPath.empty()) continue;
                needing.push_back(std::make_unique<CDevice>(*device));
            }
        }
        // The result is that of the last creation tried.
        HRESULT result = S_OK;
        std::vector<CServerObject*> surplus;
        for (const std::unique_ptr<CDevice>& device : needing) {
            {
                // A host calling back from inside the sink's QueryInterface, or another
                // thread, may have made it meanwhile.
                CAutoLock server(&ServerLock);
                if (HasServerObject(ServerObjects, device->GetDeviceId(), service)) continue;
            }
            std::unique_ptr<CServerObject> created;
            result = CServerObject::CreateServerObject(service, sink, device.get(), created);
            if (!created) continue;
            CAutoLock server(&ServerLock);
            if (HasServerObject(ServerObjects, device->GetDeviceId(), service)) {
                surplus.push_back(created.release());
            } else {
                ServerObjects.push_back(created.release());
            }
        }
        ReleaseServerObjects(surplus);
        return result;
    });
}

HRESULT CMediaImpl::StopServer(DWORD service) {
    return ReturningBoundary([this, service] {
        std::vector<CServerObject*> leaving;
        {
            CAutoLock server(&ServerLock);
            CAutoLock list(&ListLock);
            for (std::size_t i = 0; i < ServerObjects.size();) {
                CServerObject* object = ServerObjects[i];
                if (PassesPointerGuard(object) &&
                    (FindDeviceById(object->GetDeviceId()) != nullptr ||
                     object->GetService() != service)) {
                    ++i;
                    continue;
                }
                ServerObjects.erase(ServerObjects.begin() + static_cast<std::ptrdiff_t>(i));
                leaving.push_back(object);
            }
        }
        ReleaseServerObjects(leaving);
        return S_OK;
    });
}
