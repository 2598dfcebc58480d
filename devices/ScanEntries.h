// The reported list's entries of the hardware-identifier scan (status 1 or 2) as the
// enumeration pass and the scan both meet them. Monitor thread; each takes the list's lock
// only while it reads, and reports removals without it.
#pragma once

#include <string>
#include <unordered_set>

#include "devices/DeviceList.h"

bool IsScanEntry(const CDevice& device) noexcept;
// Marks every scan entry present: only the scan can tell whether its node is still there.
void KeepScanEntries(CDeviceList& listed);
// Removes the scan entries not marked present, with a removal report each.
void RemoveVanishedScanEntries(CDeviceList& listed);
// Removes the scan entry of the parent node of `phone`, so that one device has one entry.
void RemoveScanEntryOf(CDeviceList& listed, const CDevice& phone);
// The parent nodes (as scan entries are keyed) of the listed phones.
std::unordered_set<std::string> ListedPhoneParents(CDeviceList& listed);
