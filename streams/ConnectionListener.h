// Receiver of the first-data notification of a phone-started connection (server mode).
#pragma once

#include "platform/HostInterfaces.h"
#include "platform/win32.h"

class CConnectionListener {
public:
    // The connection's reader thread, under the connection's StateLock (so the listener
    // cannot go meanwhile), after the first read that delivered bytes and before they reach
    // the parser; once per listening open. The host's sink to hand the stream to, with a
    // reference that the caller releases, or null. Never calls the host. Null here.
    virtual IServerEventsMM* TakeServerEvents() { return nullptr; }

protected:
    ~CConnectionListener() = default;
};
