/*
 * Default bodies for the listener callbacks: an event that a derived class does not override is
 * ignored and answered with S_OK, except a media stop.
 */
#include "module/Failure.h"
#include "streams/MediaListener.h"
#include "streams/StateListener.h"

HRESULT CStateListener::OnStateEvent(DWORD) {
    return S_OK;
}
HRESULT CStateListener::OnStateReset() {
    return S_OK;
}
HRESULT CStateListener::OnDeviceLost(DEVICE_DESCRIPTION*) {
    return S_OK;
}
HRESULT CStateListener::OnDevicesChanged() {
    return S_OK;
}

HRESULT CMediaListener::OnDeviceEvent(DWORD) {
    return S_OK;
}
// No quiet default: a listener that can be told of a stop must override this, or the call ends in
// PureVirtualCall.
HRESULT CMediaListener::OnMediaStopped() {
    return static_cast<HRESULT>(PureVirtualCall());
}
HRESULT CMediaListener::OnDeviceRemoved(const char*) {
    return S_OK;
}
