// The media's side of server mode (streams/ServerMode.h): which listed phones it offers. The
// phones are copied under ListLock, which is let go before server mode takes its own lock.
#include <memory>
#include <vector>

#include "media/MediaImpl.h"
#include "module/AutoLock.h"

HRESULT CMediaImpl::StartServer(DWORD service, IUnknown* sink) {
    std::vector<std::unique_ptr<CDevice>> phones;
    {
        CAutoLock list(&ListLock);
        DeviceCursor cursor = 0;
        for (CDevice* device = FirstDevice(cursor); device != nullptr;
             device = NextDevice(cursor)) {
            DEVICE_DESCRIPTION description;
            device->GetDescription(description);
            if (!description.SyncClientPath.empty()) {
                phones.push_back(std::make_unique<CDevice>(*device));
            }
        }
    }
    return ServerMode.StartServer(service, sink, phones);
}

HRESULT CMediaImpl::StopServer(DWORD service) {
    std::vector<WORD> listed;
    {
        CAutoLock list(&ListLock);
        DeviceCursor cursor = 0;
        for (CDevice* device = FirstDevice(cursor); device != nullptr;
             device = NextDevice(cursor)) {
            listed.push_back(device->GetDeviceId());
        }
    }
    return ServerMode.StopServer(service, listed);
}
