// usbmm serve: server mode as a host uses it. Starts server mode for service 3, reports each
// phone-started connection with its device and service, advises the stream from inside
// IncomingConnection (so the phone's first frame is reported too), reports every frame as
// `usbmm open` does and the loss of the connection, and stops server mode at the end.
#pragma once

#include <functional>

#include "platform/HostInterfaces.h"

// `usbmm serve [SECONDS]`: takes over the caller's reference to `media`, initialises it,
// waits for the first scan, serves for `seconds`, stops server mode and uninitialises. 0 when
// server mode started; 130 when Ctrl-C ended it; 1 otherwise, with the failing call and its
// result's name on stderr.
int RunServeCommand(IMediaMM* media, DWORD seconds);

#ifndef _WIN32
#include "host/Timeline.h"
#include "sim/Machine.h"

// The demo's part (simulated machine, `media` initialised, `phone` listed with its
// client-initiated SyncML channel on interface `clientInterface`): server mode starts, the
// phone opens its session and is handed over with its first frame; then `unplug` (host's
// thread; false when its reports did not come) takes the phone away while that stream is
// open, the stream's loss is awaited, and StopServer lets the phone's server object go.
// Host's thread. False, with the timeline told, when a part did not happen.
bool DemoServeMode(IMediaMM* media, sim::PhoneId phone, std::size_t clientInterface,
                   CTimeline& timeline, const std::function<bool()>& unplug);
#endif
