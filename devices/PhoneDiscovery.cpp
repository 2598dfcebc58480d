#include "devices/PhoneDiscovery.h"

#include <memory>

#include "devices/InstanceId.h"
#include "devices/InterfaceProbe.h"
#include "devices/PhoneInstance.h"
#include "devices/PhonePreparation.h"
#include "devices/ScanEntries.h"
#include "module/AutoLock.h"
#include "platform/PhoneDriver.h"

CPhoneDiscovery::CPhoneDiscovery(CDeviceList& listed, CRemovalMarks& removals,
                                 HANDLE stop) noexcept
    : Listed(listed), Removals(removals), StopEvent(stop) {}

bool CPhoneDiscovery::StopRequested() const {
    return WaitForSingleObject(StopEvent, 0) == WAIT_OBJECT_0;
}

void CPhoneDiscovery::Pass() {
    StagingList.RemoveAllDevices();
    StagedInstances.clear();
    KeepScanEntries(Listed);
    DropPhonesThatLeft();

    std::vector<PHONE_INTERFACE> interfaces;
    if (!ReadPhoneInterfaces(GUID_PHONE_INTERFACE, interfaces)) return;
    Stage(interfaces);
    if ((StagingList.GetDeviceCount() & 0xFFFF) == 0) return;
    const std::size_t mainCount = interfaces.size();
    (void)ReadPhoneInterfaces(GUID_PHONE_SERVICE0_INTERFACE, interfaces);
    (void)ReadPhoneInterfaces(GUID_PHONE_SERVICE5_INTERFACE, interfaces);

    PreparePhones(std::vector<PHONE_INTERFACE>(interfaces.begin(),
                                               interfaces.begin() + mainCount));
    if (StopRequested()) return;
    IdentifyServices(interfaces);
    CDeviceList::DeviceCursor cursor = 0;
    for (CDevice* staged = StagingList.FirstDevice(cursor); staged != nullptr;
         staged = StagingList.NextDevice(cursor)) {
        if (StopRequested()) return;
        if (!QueryName(*staged, StopEvent)) continue;
        // It left meanwhile: what was gathered may mix two instances. The removal's own
        // notification brings the pass that probes it afresh.
        if (LeftSinceStaged(*staged)) continue;
        RemoveScanEntryOf(Listed, *staged);
        auto copy = std::make_unique<CDevice>(*staged);
        const std::string key = copy->GetKey();
        if (!Listed.AddDevice(copy.get())) continue;
        (void)copy.release();
        ListedInstances[key] = StagedInstances[key];
    }
}

void CPhoneDiscovery::Stage(const std::vector<PHONE_INTERFACE>& interfaces) {
    for (const PHONE_INTERFACE& interface : interfaces) {
        DEVICE_DESCRIPTION description;
        description.Key = interface.Key;
        // A listed phone is only marked present; one of its Key is already staged (the
        // first instance found stands for the Key).
        if (Listed.RefreshDevice(description, nullptr)) continue;
        if (StagingList.RefreshDevice(description, nullptr)) continue;
        auto phone = std::make_unique<CDevice>();
        phone->SetDescription(description);
        const UniqueBstr parent = ParseInstanceId(interface.InstanceId.c_str(), description, true);
        phone->SetIdentifier(parent.get());
        // The removal count is taken before the instance is probed: a removal from here on
        // means the probes may have met two instances.
        StagedInstances[interface.Key] = {interface.Instance, Removals.Count(interface.Instance)};
        if (StagingList.AddDevice(phone.get())) (void)phone.release();
    }
}

void CPhoneDiscovery::DropPhonesThatLeft() {
    const std::vector<std::string> left = Removals.TakeMarked();
    if (left.empty()) return;
    std::vector<DEVICE_DESCRIPTION> gone;
    {
        CAutoLock lock(Listed.Lock());
        for (const std::string& instance : left) {
            (void)UnpreparedInstances.erase(instance);
            DEVICE_DESCRIPTION probe;
            probe.Key = KeyOfInstance(instance);
            CDevice* listed = Listed.FindDeviceByDescription(probe);
            if (listed == nullptr || listed->GetStatusFlags() != 0) continue;
            // Another instance of the same model that left leaves this one listed, and so
            // does a removal that came before this instance was staged.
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
    for (const DEVICE_DESCRIPTION& description : gone) (void)Listed.RemoveDevice(description);
}

CDevice* CPhoneDiscovery::StagedPhoneOf(const PHONE_INTERFACE& interface) {
    const auto staged = StagedInstances.find(interface.Key);
    if (staged == StagedInstances.end() || staged->second.Instance != interface.Instance) {
        return nullptr;
    }
    DEVICE_DESCRIPTION probe;
    probe.Key = interface.Key;
    return StagingList.FindDeviceByDescription(probe);
}

bool CPhoneDiscovery::LeftSinceStaged(const CDevice& staged) const {
    const auto found = StagedInstances.find(staged.GetKey());
    return found != StagedInstances.end() &&
           Removals.Count(found->second.Instance) != found->second.Removals;
}

void CPhoneDiscovery::PreparePhones(const std::vector<PHONE_INTERFACE>& interfaces) {
    for (const PHONE_INTERFACE& interface : interfaces) {
        if (StopRequested()) return;
        CDevice* phone = StagedPhoneOf(interface);
        if (phone == nullptr) continue;
        DEVICE_DESCRIPTION description;
        phone->GetDescription(description);
        if (description.Prepared) continue;
        // A phone whose driver never signalled is not waited for again until it is plugged
        // anew, so it cannot hold back every later pass.
        if (UnpreparedInstances.count(interface.Instance) == 0) {
            const Preparation outcome = PreparePhone(interface.Path, StopEvent);
            if (outcome == Preparation::NotOpened) continue;
            if (outcome == Preparation::TimedOut) {
                (void)UnpreparedInstances.insert(interface.Instance);
            }
        }
        description.Prepared = true;
        phone->SetDescription(description);
    }
}

void CPhoneDiscovery::IdentifyServices(const std::vector<PHONE_INTERFACE>& interfaces) {
    for (const PHONE_INTERFACE& interface : interfaces) {
        if (StopRequested()) return;
        CDevice* phone = StagedPhoneOf(interface);
        if (phone == nullptr) continue;
        DEVICE_DESCRIPTION description;
        phone->GetDescription(description);
        if (interface.Class == &GUID_PHONE_INTERFACE) {
            (void)IdentifyInterface(interface.Path, description, StopEvent);
        } else if (interface.Class == &GUID_PHONE_SERVICE0_INTERFACE) {
            (description.IdentifiedByQuery ? description.Service0Path
                                           : description.Service128Path) = interface.Path;
        } else {
            description.Service5Path = interface.Path;
        }
        phone->SetDescription(description);
    }
}
