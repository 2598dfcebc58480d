// What one phone offers: the service name the driver reports for each of its interfaces,
// filed as the interface paths of its description, and the phone's name read through its
// primary OBEX interface.
//
// Thread: the monitor thread, during an enumeration pass, on staged phones only. Every
// request waits at most DriverRequestLimit ms, and ends at once when `interrupt` (the
// media's StopEvent) is set; nothing is left pending on return.
#pragma once

#include <string>

#include "devices/Device.h"
#include "devices/DeviceDescription.h"
#include "platform/win32.h"

// Files `path` by the service-name table: "SYNCML-SYNC", "OBEX File Transfer", "SYNCML-DM"
// and the client-initiated names fill their path while it is empty; the suite's own service
// takes ObexPath while it is empty, else replaces SecondObexPath; other names file nothing.
// Names are compared whole and case-sensitively.
void FileByServiceName(const WCHAR* name, const std::string& path,
                       DEVICE_DESCRIPTION& description);

// Asks the driver for the service name of one main-class interface and files its path; an
// unnamed interface is filed by the driver's interface flag and sets IdentifiedByQuery. A
// path already filed as ObexPath, SyncPath or SecondObexPath is not asked again. A request
// left unanswered at its limit (or interrupted) files nothing. False when the file cannot be
// opened (E_FAIL logged) or a request failed.
bool IdentifyInterface(const std::string& path, DEVICE_DESCRIPTION& description,
                       HANDLE interrupt) noexcept;

// Reads the phone's name through its ObexPath and sets it; a request not answered within its
// limit leaves the name as it was and counts as success. False when the file cannot be
// opened (E_FAIL logged with detail 900; an empty ObexPath as well), the request fails or is
// interrupted: such a phone is not reported yet.
bool QueryName(CDevice& device, HANDLE interrupt) noexcept;

// Whether the description holds the path that `service` is opened on: 0 Service0Path,
// 2 ObexPath or SecondObexPath, 3 SyncPath, 4 DmPath, 5 Service5Path; every other number
// needs no path.
bool OffersService(const DEVICE_DESCRIPTION& description, DWORD service) noexcept;
