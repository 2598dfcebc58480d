// Which interface of a phone a host-started stream opens, by service number.
#pragma once

#include <string>

#include "devices/DeviceDescription.h"
#include "platform/win32.h"

// The path for `service` from `description` (empty when the phone lacks that interface).
// Throws MM_E_NO_SERVICE (logged, detail 0) for a number that selects no interface.
std::string ServicePath(const DEVICE_DESCRIPTION& description, DWORD service);
