// Receiver of state notifications from connections, through StateListenerRegistry.
// Every operation returns S_OK here.
#pragma once

#include "platform/win32.h"

struct DEVICE_DESCRIPTION;

class CStateListener {
public:
    virtual HRESULT OnStateEvent(DWORD value);
    virtual HRESULT OnStateReset();
    // A connection lost the device that `description` names. Called from a connection's
    // reader thread with a hold on the listener and no lock.
    virtual HRESULT OnDeviceLost(DEVICE_DESCRIPTION* description);
    virtual HRESULT OnDevicesChanged();
    // The registry walk's hold, taken under the registry's lock: false once the listener is
    // going away. Lets it go with LeaveHold, which may free the listener.
    virtual bool TryHold() = 0;
    virtual void LeaveHold() noexcept = 0;

protected:
    ~CStateListener() = default;
};
