// Receiver of state notifications from connections, through StateListenerRegistry.
// Every operation returns S_OK here.
#pragma once

#include "platform/win32.h"

struct DEVICE_DESCRIPTION;

class CStateListener {
public:
    virtual HRESULT OnStateEvent(DWORD value);
    virtual HRESULT OnStateReset();
    // A connection lost the device that `description` names. Called under the registry's
    // lock from a connection's reader or control thread.
    virtual HRESULT OnDeviceLost(DEVICE_DESCRIPTION* description);
    virtual HRESULT OnDevicesChanged();

protected:
    ~CStateListener() = default;
};
