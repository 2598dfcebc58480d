// What one phone offers: the interface paths of its description filed by the service name or
// flag the driver reports for each interface, and which path each service is opened on.
#pragma once

#include <string>

#include "devices/DeviceDescription.h"
#include "platform/win32.h"

// Files `path` by the service-name table: "SYNCML-SYNC", "OBEX File Transfer", "SYNCML-DM"
// and the client-initiated names fill their path while it is empty; the suite's own service
// takes ObexPath while it is empty, else replaces SecondObexPath; other names file nothing.
// Names are compared whole and case-sensitively.
void FileByServiceName(const WCHAR* name, const std::string& path,
                       DEVICE_DESCRIPTION& description);

// Whether `name` is the suite's own service, whose interface takes ObexPath only for want of
// an earlier OBEX File Transfer interface.
bool TakesObexForWant(const WCHAR* name);

// Files an unnamed interface: a non-zero driver flag asks for ObexPath while it is empty;
// otherwise the first free of SyncPath and SecondObexPath.
void FileByFlag(DWORD flag, const std::string& path, DEVICE_DESCRIPTION& description);

// Whether the description holds the path that `service` is opened on: 0 Service0Path,
// 2 ObexPath or SecondObexPath, 3 SyncPath, 4 DmPath, 5 Service5Path; every other number
// needs no path.
bool OffersService(const DEVICE_DESCRIPTION& description, DWORD service) noexcept;
