// The face through which a media reaches every live connection (ConnectionRegistry).
#pragma once

#include "platform/win32.h"

class CMediaListener {
public:
    virtual HRESULT OnDeviceEvent(DWORD value);
    // The media stopped: the connection closes. Called under the registry's lock, on the
    // thread that stops the media; may block while the connection's threads end.
    virtual HRESULT OnMediaStopped();
    virtual HRESULT OnDeviceRemoved(const char* key);
    virtual ~CMediaListener() = default;
};
