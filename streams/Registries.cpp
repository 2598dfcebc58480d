#include "streams/Registries.h"

#include "devices/DeviceDescription.h"

// Built when the module is loaded; nothing reaches them before an object of the module exists.
CProcessRegistry<CMediaListener> ConnectionRegistry;
CProcessRegistry<DEVICE_DESCRIPTION> DescriptionRegistry;
CProcessRegistry<CStateListener> StateListenerRegistry;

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
