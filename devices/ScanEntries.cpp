#include "devices/ScanEntries.h"

#include <vector>

namespace {
constexpr std::size_t VendorProductLength = 17;  // VID_xxxx&PID_xxxx
}  // namespace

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

bool PHONE_NODES::Covers(const std::string& nodeKey) const {
    if (Parents.count(nodeKey) != 0) return true;
    const std::size_t slash = nodeKey.rfind('\\');
    return slash != std::string::npos && Models.count(nodeKey.substr(0, slash + 1)) != 0;
}

PHONE_NODES NodesOf(const CDevice& phone) {
    PHONE_NODES nodes;
    const UniqueBstr identifier = phone.GetIdentifier();
    std::string parent = identifier ? ParentNodeOf(WideToNarrow(identifier.get())) : std::string();
    if (!parent.empty()) {
        nodes.Parents.insert(std::move(parent));
    } else if (phone.GetKey().size() >= VendorProductLength) {
        nodes.Models.insert("USB\\" + phone.GetKey().substr(0, VendorProductLength) + "\\");
    }
    return nodes;
}

void RemoveScanEntryOf(CDeviceList& listed, const CDevice& phone) {
    const PHONE_NODES nodes = NodesOf(phone);
    std::vector<DEVICE_DESCRIPTION> covered;
    {
        CAutoLock lock(listed.Lock());
        CDeviceList::DeviceCursor cursor = 0;
        for (CDevice* device = listed.FirstDevice(cursor); device != nullptr;
             device = listed.NextDevice(cursor)) {
            if (!IsScanEntry(*device) || !nodes.Covers(device->GetKey())) continue;
            covered.emplace_back();
            device->GetDescription(covered.back());
        }
    }
    for (const DEVICE_DESCRIPTION& description : covered) (void)listed.RemoveDevice(description);
}

PHONE_NODES ListedPhoneNodes(CDeviceList& listed) {
    PHONE_NODES all;
    CAutoLock lock(listed.Lock());
    CDeviceList::DeviceCursor cursor = 0;
    for (CDevice* device = listed.FirstDevice(cursor); device != nullptr;
         device = listed.NextDevice(cursor)) {
        if (device->GetStatusFlags() != 0) continue;
        PHONE_NODES nodes = NodesOf(*device);
        all.Parents.merge(nodes.Parents);
        all.Models.merge(nodes.Models);
    }
    return all;
}
