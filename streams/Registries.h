// The process-wide registries of the connections, through which a media reaches every live
// connection and a connection tells every listener of its loss. Defined here because the
// connections own what the first two register and the notifications the third carries.
#pragma once

#include "module/ProcessRegistry.h"
#include "platform/win32.h"
#include "streams/MediaListener.h"
#include "streams/StateListener.h"

struct DEVICE_DESCRIPTION;

// Every connection from the start of its first open to the end of its life.
extern CProcessRegistry<CMediaListener> ConnectionRegistry;
// The description of every open connection.
extern CProcessRegistry<DEVICE_DESCRIPTION> DescriptionRegistry;
// Every media object, from its construction until its life ends.
extern CProcessRegistry<CStateListener> StateListenerRegistry;

// Tells every connection of the process that its media stopped. Returning boundary.
HRESULT CloseAllConnections();
// Passes the description of a connection that lost its device to every state listener.
HRESULT BroadcastConnectionLost(DEVICE_DESCRIPTION* description);
