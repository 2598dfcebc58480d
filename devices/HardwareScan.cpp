#include "devices/HardwareScan.h"

#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "devices/HardwareIds.h"
#include "devices/PhoneInstance.h"
#include "devices/ScanEntries.h"
#include "module/Failure.h"
#include "module/WideText.h"

namespace {

constexpr DWORD PropertySize = 255;  // at most 254 characters are read
constexpr DWORD InstanceIdSize = 255;

// The setup classes scanned, in order: USB, Image, Net, and devices without a class.
constexpr GUID ScanClasses[] = {
    {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}},
    {0x6BDD1FC6, 0x810F, 0x11D0, {0xBE, 0xC7, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}},
    {0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}},
    {0x00000000, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0}},
};

// A text property of the node, its first text cut to the buffer; false when it cannot be
// read. A multi-text property gives its first text.
bool ReadProperty(HDEVINFO set, SP_DEVINFO_DATA& node, DWORD property, std::string& text) {
    char buffer[PropertySize] = {};
    if (!SetupDiGetDeviceRegistryPropertyA(set, &node, property, nullptr,
                                           reinterpret_cast<BYTE*>(buffer), PropertySize,
                                           nullptr)) {
        return false;
    }
    text = PropertyText(buffer, PropertySize);
    return true;
}

// The node's upper-cased instance id, which tells two nodes of one hardware id apart; empty
// when it cannot be read.
std::string NodeKey(HDEVINFO set, SP_DEVINFO_DATA& node) {
    char id[InstanceIdSize] = {};
    if (!SetupDiGetDeviceInstanceIdA(set, &node, id, InstanceIdSize, nullptr)) return {};
    id[InstanceIdSize - 1] = '\0';
    return UpperCased(id);
}

bool HasNoClass(const SP_DEVINFO_DATA& node) {
    const GUID none{};
    return std::memcmp(&node.ClassGuid, &none, sizeof none) == 0;
}

// Reports a device newly recognised by the scan.
void AddScanEntry(CDeviceList& reported, const DEVICE_DESCRIPTION& description, BSTR name,
                  const USB_CONFIGURATION& configuration, DWORD status) {
    auto device = std::make_unique<CDevice>();
    device->SetDescription(description);
    device->SetName(name);
    device->SetIdentifier(configuration.ConfigName.get());
    device->AddStatusFlags(status);
    if (reported.AddDevice(device.get())) (void)device.release();
}

}  // namespace

CHardwareScan::CHardwareScan(CDeviceList& listed, HANDLE refresh) noexcept
    : Listed(listed), RefreshEvent(refresh) {}

void CHardwareScan::Run(const ConfigurationList& configurations) {
    if (configurations.empty()) ThrowError(E_FAIL, DetailNone);
    const PHONE_NODES phoneNodes = ListedPhoneNodes(Listed);
    Listed.MarkAllAbsent();
    bool matched = false;
    // New entries are added after the sweep, so that a device plugged back as a new node
    // is seen leaving before it arrives again.
    struct NewEntry {
        DEVICE_DESCRIPTION Description;
        UniqueBstr Name;
        const USB_CONFIGURATION* Configuration;
        DWORD Status;
    };
    std::vector<NewEntry> arrivals;
    for (const GUID& setupClass : ScanClasses) {
        const UniqueDevInfo set(SetupDiGetClassDevsA(&setupClass, nullptr, nullptr,
                                                     DIGCF_PRESENT));
        if (!set) continue;
        for (DWORD index = 0;; ++index) {
            SP_DEVINFO_DATA node{};
            node.cbSize = sizeof(node);
            if (!SetupDiEnumDeviceInfo(set.get(), index, &node)) break;
            std::string hardwareId;
            if (!ReadProperty(set.get(), node, SPDRP_HARDWAREID, hardwareId)) continue;
            const USB_CONFIGURATION* configuration =
                MatchConfiguration(configurations, ReadHardwareId(hardwareId));
            if (configuration == nullptr) continue;
            std::string location;
            if (!ReadProperty(set.get(), node, SPDRP_LOCATION_INFORMATION, location) ||
                location.empty()) {
                continue;
            }
            DEVICE_DESCRIPTION description;
            description.Key = NodeKey(set.get(), node);
            if (description.Key.empty()) continue;
            // A phone listed through its driver's interfaces has its one entry already.
            if (phoneNodes.Covers(description.Key)) continue;
            const DWORD status = HasNoClass(node) ? ScanStatusWithoutClass
                                                  : ScanStatusWithClass;
            const UniqueBstr name(NarrowToBstr(location.c_str()));
            if (Listed.RefreshDevice(description, name.get())) {
                // A device that changed its class is reported anew.
                const CDevice* listed = Listed.FindDeviceByDescription(description);
                if (listed != nullptr && listed->GetStatusFlags() != status &&
                    Listed.RemoveDevice(description)) {
                    AddScanEntry(Listed, description, name.get(), *configuration, status);
                }
            } else {
                arrivals.push_back({description, UniqueBstr(CopyBstr(name.get())),
                                    configuration, status});
            }
            matched = true;
        }
    }
    // The entries of devices that left go, also while others stay. Nothing configured is
    // present: a full pass finds what else changed.
    RemoveVanishedScanEntries(Listed);
    for (const NewEntry& entry : arrivals) {
        AddScanEntry(Listed, entry.Description, entry.Name.get(), *entry.Configuration,
                     entry.Status);
    }
    if (!matched) SetEvent(RefreshEvent);
}
