// usbmm list [--json]: the devices the module lists once its first scans have run, as a
// table or as one JSON array; and the device record's fields as both forms show them.
#pragma once

#include <string>
#include <vector>

#include "platform/HostInterfaces.h"

struct ListedDevice {
    WORD DeviceId = 0;
    std::string Name;
    std::string Identifier;
    DWORD StatusFlags = 0;
    std::vector<DWORD> Services;  // those CheckService accepts
};

// Host's thread, `media` initialised; calls into the module. The list with each device's
// services; the list's result.
HRESULT ReadDeviceList(IMediaMM* media, std::vector<ListedDevice>& devices);
// A header and one row per device; "no devices" for none.
std::string DeviceTable(const std::vector<ListedDevice>& devices);
// One JSON array of objects, "[]" for none.
std::string DeviceListJson(const std::vector<ListedDevice>& devices);

// Takes over the caller's reference to `media`: initialises it, waits for the first scans
// (about 7 s), prints the list and uninitialises. Host's thread; blocks. An ExitCode:
// ExitInterrupted, with nothing printed, when Ctrl-C came during the wait.
int RunList(IMediaMM* media, bool json);
