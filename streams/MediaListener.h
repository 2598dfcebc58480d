// The face through which a media reaches every live connection (ConnectionRegistry).
#pragma once

#include "platform/win32.h"

class CMediaListener {
public:
    virtual HRESULT OnDeviceEvent(DWORD value);
    // The media stopped: the connection closes. Called on the thread that stops the media,
    // with a hold on the connection and no lock; may block while the connection's threads end.
    virtual HRESULT OnMediaStopped();
    virtual HRESULT OnDeviceRemoved(const char* key);
    virtual ~CMediaListener() = default;
    // The registry walk's hold, taken under the registry's lock: false once the
    // connection's life has ended. No hold of its own here.
    virtual bool TryHold() { return true; }
    // Lets the walk's hold go; may free the connection.
    virtual void LeaveHold() {}
};
