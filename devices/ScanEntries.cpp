#include "devices/ScanEntries.h"

#include <vector>

#include "devices/HardwareIds.h"
#include "devices/PhoneInstance.h"
#include "module/AutoLock.h"
#include "module/WideText.h"

bool IsScanEntry(const CDevice& device) noexcept {
    const DWORD status = device.GetStatusFlags();
    return status == ScanStatusWithClass || status == ScanStatusWithoutClass;
}

void KeepScanEntries(CDeviceList& listed) {
    CAutoLock lock(listed.Lock());
    CDeviceList::DeviceCursor cursor = 0;
    for (CDevice* device = listed.FirstDevice(cursor); device != nullptr;
         device = listed.NextDevice(cursor)) {
        if (IsScanEntry(*device)) device->Present = true;
    }
}

void RemoveVanishedScanEntries(CDeviceList& listed) {
    if ((listed.GetDeviceCount() & 0xFFFF) == 0) return;
    std::vector<DEVICE_DESCRIPTION> vanished;
    {
        CAutoLock lock(listed.Lock());
        CDeviceList::DeviceCursor cursor = 0;
        for (CDevice* device = listed.FirstDevice(cursor); device != nullptr;
             device = listed.NextDevice(cursor)) {
            if (device->Present || !IsScanEntry(*device)) continue;
            vanished.emplace_back();
            device->GetDescription(vanished.back());
        }
    }
    for (const DEVICE_DESCRIPTION& description : vanished) (void)listed.RemoveDevice(description);
}

void RemoveScanEntryOf(CDeviceList& listed, const CDevice& phone) {
    const UniqueBstr identifier = phone.GetIdentifier();
    if (!identifier) return;
    // Scan entries are keyed by their node's upper-cased instance id.
    DEVICE_DESCRIPTION entry;
    entry.Key = ParentNodeOf(WideToNarrow(identifier.get()));
    if (entry.Key.empty()) return;
    {
        CAutoLock lock(listed.Lock());
        const CDevice* found = listed.FindDeviceByDescription(entry);
        if (found == nullptr || !IsScanEntry(*found)) return;
    }
    (void)listed.RemoveDevice(entry);
}

std::unordered_set<std::string> ListedPhoneParents(CDeviceList& listed) {
    std::unordered_set<std::string> parents;
    CAutoLock lock(listed.Lock());
    CDeviceList::DeviceCursor cursor = 0;
    for (CDevice* device = listed.FirstDevice(cursor); device != nullptr;
         device = listed.NextDevice(cursor)) {
        if (device->GetStatusFlags() != 0) continue;
        const UniqueBstr identifier = device->GetIdentifier();
        if (!identifier) continue;
        std::string parent = ParentNodeOf(WideToNarrow(identifier.get()));
        if (!parent.empty()) parents.insert(std::move(parent));
    }
    return parents;
}
