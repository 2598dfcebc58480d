// The demo's part (simulated machine, Linux build): usbmm bridge to a phone's OBEX service.
// The phone's file-transfer application is the simulated OBEX folder server; an OpenOBEX client on
// TCP connects to the folder-browsing target, lists the folder, gets a file and disconnects.
#pragma once

#include "host/Timeline.h"
#include "platform/HostInterfaces.h"
#include "sim/Machine.h"

// Host's thread, `media` initialised with the phone listed. Reports each part on the
// timeline; false, with the timeline told, when one did not happen.
bool DemoBridgeObex(IMediaMM* media, sim::PhoneId phone, std::size_t obexInterface,
                    CTimeline& timeline);
