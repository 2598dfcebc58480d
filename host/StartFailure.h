// Why Initialize failed, in words a user can act on.
#pragma once

#include "platform/HostInterfaces.h"

// Prints "Initialize failed: NAME (0x...)" to stderr; under Wine without a display (DISPLAY
// not set, or naming a display of this machine whose X server is not running) it adds that
// the module's notification window could not be created for want of one.
void ReportStartFailure(HRESULT result);
