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

// The nodes (as scan entries are keyed) that belong to listed phones: each phone's parent
// node, and for a phone whose parent cannot be named (its key has no "ParentIdPrefix"),
// every node of its vendor and product, so that such a phone is not listed twice.
struct PHONE_NODES {
    std::unordered_set<std::string> Parents;
    std::unordered_set<std::string> Models;  // "USB\VID_xxxx&PID_xxxx\"
    bool Covers(const std::string& nodeKey) const;
};
PHONE_NODES NodesOf(const CDevice& phone);
PHONE_NODES ListedPhoneNodes(CDeviceList& listed);
// Removes the scan entries of the nodes of `phone`, so that one device has one entry.
void RemoveScanEntryOf(CDeviceList& listed, const CDevice& phone);
