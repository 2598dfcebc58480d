#include "media/ProcessRegistries.h"

#include "media/MediaListener.h"
#include "media/StateListener.h"

HRESULT CloseAllConnections() {
    return ReturningBoundary([] {
        ConnectionRegistry.Walk([](CMediaListener* connection) { connection->OnMediaStopped(); });
        return S_OK;
    });
}

HRESULT BroadcastConnectionLost(DEVICE_DESCRIPTION* description) {
    return ReturningBoundary([description] {
        StateListenerRegistry.Walk(
            [description](CStateListener* listener) { listener->OnDeviceLost(description); });
        return S_OK;
    });
}
