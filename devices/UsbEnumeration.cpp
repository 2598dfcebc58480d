// The USB media's enumeration pass: phones found through the driver's interfaces are staged,
// one plugged instance each, probed and reported; listed phones that left are removed.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/HardwareIds.h"
#include "devices/InstanceId.h"
#include "devices/InterfaceProbe.h"
#include "devices/PhoneInstance.h"
#include "media/MediaImpl.h"
#include "module/AutoLock.h"
#include "module/Failure.h"
#include "module/WideText.h"
#include "platform/PhoneDriver.h"

namespace {

constexpr DWORD InstanceIdSize = 255;  // at most 254 characters are read

bool IsScanEntry(const CDevice& device) {
    const DWORD status = device.GetStatusFlags();
    return status == ScanStatusWithClass || status == ScanStatusWithoutClass;
}

}  // namespace

void CMediaImpl::EnumerateDevices() {
    SwallowingBoundary([this] {
        StagingList.RemoveAllDevices();
        StagedInstances.clear();
        KeepScanEntries();
        DropPhonesThatLeft();

        const UniqueDevInfo set(SetupDiGetClassDevsA(&GUID_PHONE_INTERFACE, nullptr, nullptr,
                                                     DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
        if (!set) return;
        for (DWORD index = 0;; ++index) {
            SP_DEVINFO_DATA node{};
            node.cbSize = sizeof(node);
            if (!SetupDiEnumDeviceInfo(set.get(), index, &node)) break;
            char id[InstanceIdSize] = {};
            if (!SetupDiGetDeviceInstanceIdA(set.get(), &node, id, InstanceIdSize, nullptr)) {
                continue;
            }
            id[InstanceIdSize - 1] = '\0';
            DEVICE_DESCRIPTION description;
            (void)ParseInstanceId(id, description, false);
            // A listed phone is only marked present; one of its Key is already staged (the
            // first instance found stands for the Key).
            if (RefreshDevice(description, nullptr)) continue;
            if (StagingList.RefreshDevice(description, nullptr)) continue;
            auto phone = std::make_unique<CDevice>();
            phone->SetDescription(description);
            const UniqueBstr parent = ParseInstanceId(id, description, true);
            phone->SetIdentifier(parent.get());
            // The removal count is taken before the instance is probed: a removal from here
            // on means the probes may have met two instances.
            const std::string instance = PhoneInstanceOf(id);
            StagedInstances[description.Key] = {instance, Removals.Count(instance)};
            if (StagingList.AddDevice(phone.get())) (void)phone.release();
        }
        if ((StagingList.GetDeviceCount() & 0xFFFF) == 0) return;

        (void)PreparePhones();
        if (StopRequested()) return;
        (void)IdentifyServices();
        CDeviceList::DeviceCursor cursor = 0;
        for (CDevice* staged = StagingList.FirstDevice(cursor); staged != nullptr;
             staged = StagingList.NextDevice(cursor)) {
            if (StopRequested()) return;
            if (!QueryName(*staged, StopEvent)) continue;
            // It left meanwhile: what was gathered may mix two instances. The removal's own
            // notification brings the pass that probes it afresh.
            if (LeftSinceStaged(*staged)) continue;
            RemoveScanEntryOf(*staged);
            auto copy = std::make_unique<CDevice>(*staged);
            const std::string key = copy->GetKey();
            if (!AddDevice(copy.get())) continue;
            (void)copy.release();
            ListedInstances[key] = StagedInstances[key];
        }
    });
}

void CMediaImpl::KeepScanEntries() {
    CAutoLock lock(&ListLock);
    CDeviceList::DeviceCursor cursor = 0;
    for (CDevice* device = FirstDevice(cursor); device != nullptr; device = NextDevice(cursor)) {
        if (IsScanEntry(*device)) device->Present = true;
    }
}

void CMediaImpl::DropPhonesThatLeft() {
    SwallowingBoundary([this] {
        const std::vector<std::string> left = Removals.TakeMarked();
        if (left.empty()) return;
        std::vector<DEVICE_DESCRIPTION> gone;
        {
            CAutoLock lock(&ListLock);
            for (const std::string& instance : left) {
                (void)UnpreparedInstances.erase(instance);
                DEVICE_DESCRIPTION probe;
                probe.Key = KeyOfInstance(instance);
                CDevice* listed = FindDeviceByDescription(probe);
                if (listed == nullptr || listed->GetStatusFlags() != 0) continue;
                // Another instance of the same model that left leaves this one listed, and
                // so does a removal that came before this instance was staged.
                const auto reported = ListedInstances.find(probe.Key);
                if (reported != ListedInstances.end() &&
                    (reported->second.Instance != instance ||
                     reported->second.Removals == Removals.Count(instance))) {
                    continue;
                }
                DEVICE_DESCRIPTION description;
                listed->GetDescription(description);
                gone.push_back(std::move(description));
            }
        }
        for (const DEVICE_DESCRIPTION& description : gone) (void)RemoveDevice(description);
    });
}

CDevice* CMediaImpl::StagedPhoneOf(const std::string& path) {
    DEVICE_DESCRIPTION probe;
    (void)ParseInstanceId(path.c_str(), probe, false);
    const auto staged = StagedInstances.find(probe.Key);
    if (staged == StagedInstances.end() ||
        staged->second.Instance != PhoneInstanceOf(path.c_str())) {
        return nullptr;
    }
    return StagingList.FindDeviceByDescription(probe);
}

bool CMediaImpl::LeftSinceStaged(const CDevice& staged) const {
    DEVICE_DESCRIPTION description;
    staged.GetDescription(description);
    const auto found = StagedInstances.find(description.Key);
    return found != StagedInstances.end() &&
           Removals.Count(found->second.Instance) != found->second.Removals;
}

void CMediaImpl::RemoveScanEntryOf(const CDevice& phone) {
    SwallowingBoundary([&] {
        const UniqueBstr identifier = phone.GetIdentifier();
        if (!identifier) return;
        // Scan entries are keyed by their node's upper-cased instance id.
        DEVICE_DESCRIPTION entry;
        entry.Key = ParentNodeOf(WideToNarrow(identifier.get()));
        if (entry.Key.empty()) return;
        {
            CAutoLock lock(&ListLock);
            const CDevice* listed = FindDeviceByDescription(entry);
            if (listed == nullptr || !IsScanEntry(*listed)) return;
        }
        (void)RemoveDevice(entry);
    });
}

void CMediaImpl::RemoveVanishedScanEntries() {
    SwallowingBoundary([this] {
        if ((GetDeviceCount() & 0xFFFF) == 0) return;
        std::vector<DEVICE_DESCRIPTION> vanished;
        CAutoLock lock(&ListLock);
        CDeviceList::DeviceCursor cursor = 0;
        for (CDevice* device = FirstDevice(cursor); device != nullptr;
             device = NextDevice(cursor)) {
            if (device->Present || !IsScanEntry(*device)) continue;
            vanished.emplace_back();
            device->GetDescription(vanished.back());
        }
        lock.Unlock();
        for (const DEVICE_DESCRIPTION& description : vanished) (void)RemoveDevice(description);
    });
}
