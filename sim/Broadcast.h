// Inside the simulated machine: WM_DEVICECHANGE delivery as Windows does it, each message
// sent to the window's own thread and waited for (up to the broadcast timeout per window).
// Called with no machine lock held.
#pragma once

#include <string>

#include "winapi/types.h"

namespace sim::detail {

// DBT_DEVNODES_CHANGED to every top-level window.
void BroadcastNodesChanged();
// DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE with a device-interface record naming
// `path`, to every window registered for the interface class.
void BroadcastInterface(UINT event, const GUID& interfaceClass, const std::string& path);

}  // namespace sim::detail
