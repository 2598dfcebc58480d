#include "devices/DeviceList.h"

#include <algorithm>
#include <utility>

#include "module/AutoLock.h"
#include "module/Failure.h"
#include "module/WideText.h"

namespace {

constexpr WORD DeviceNumberBase = 0x3000;
constexpr WORD LastNumber = 0xFFE;  // numbers run 1 ... 0xFFE below the base

}  // namespace

CDeviceList::CDeviceList() { InitializeCriticalSection(&ListLock); }

CDeviceList::~CDeviceList() {
    ByKey.clear();
    ById.clear();
    Devices.clear();
    DeleteCriticalSection(&ListLock);
}

HRESULT CDeviceList::OnDeviceArrival(CDevice*) { return E_FAIL; }

HRESULT CDeviceList::OnDeviceRemoval(CDevice*) { return E_FAIL; }

HRESULT CDeviceList::OnDeviceChange(CDevice*) { return E_FAIL; }

WORD CDeviceList::NextDeviceId() noexcept {
    const WORD number = NextId;
    NextId = number >= LastNumber ? 1 : static_cast<WORD>(number + 1);
    return static_cast<WORD>(DeviceNumberBase | number);
}

WORD CDeviceList::UnusedDeviceId() {
    for (WORD draws = 0; draws < LastNumber; ++draws) {
        const WORD id = NextDeviceId();
        if (FindDeviceById(id) == nullptr) return id;
    }
    ThrowError(E_FAIL, 0);
}

void CDeviceList::Report(Notification notification, std::unique_ptr<CDevice> device) noexcept {
    SwallowingBoundary([&] { (this->*notification)(device.get()); });
}

bool CDeviceList::AddDevice(CDevice* device) {
    std::unique_ptr<CDevice> arrival;
    const bool added = SwallowingBoundary([&] {
        if (device == nullptr) ThrowError(E_FAIL, 0);
        CAutoLock lock(&ListLock);
        device->SetDeviceId(UnusedDeviceId());
        // Everything that can fail happens before the record is appended, so a failure
        // leaves the list as it was and the device with its caller.
        arrival = std::make_unique<CDevice>(*device);
        Devices.reserve(Devices.size() + 1);
        std::vector<CDevice*>& sameKey = ByKey[device->GetKey()];
        sameKey.reserve(sameKey.size() + 1);
        (void)ById.emplace(device->GetDeviceId(), device);
        // Nothing below can fail.
        Devices.emplace_back(device);
        sameKey.push_back(device);
    });
    if (added) Report(&CDeviceList::OnDeviceArrival, std::move(arrival));
    return added;
}

bool CDeviceList::RefreshDevice(const DEVICE_DESCRIPTION& description, const WCHAR* name) {
    bool found = false;
    std::unique_ptr<CDevice> change;
    const bool completed = SwallowingBoundary([&] {
        CAutoLock lock(&ListLock);
        CDevice* device = FindDeviceByDescription(description);
        if (device == nullptr) return;
        found = true;
        const UniqueBstr newName(CopyBstr(name));
        if (newName && SysStringLen(newName.get()) != 0 && !device->HasName(newName.get())) {
            device->SetName(newName.get());
            change = std::make_unique<CDevice>(*device);
        }
        device->Present = true;
    });
    if (change) Report(&CDeviceList::OnDeviceChange, std::move(change));
    return completed && found;
}

bool CDeviceList::UpdateDevice(const DEVICE_DESCRIPTION& description, const WCHAR* name) {
    std::unique_ptr<CDevice> change;
    const bool completed = SwallowingBoundary([&] {
        CAutoLock lock(&ListLock);
        CDevice* device = FindDeviceByDescription(description);
        if (device == nullptr) return;
        DEVICE_DESCRIPTION listed;
        device->GetDescription(listed);
        const UniqueBstr newName(CopyBstr(name));
        const bool renamed = newName && !device->HasName(newName.get());
        if (!renamed && SameContent(listed, description)) return;
        device->SetDescription(description);
        if (renamed) device->SetName(newName.get());
        change = std::make_unique<CDevice>(*device);
    });
    const bool changed = static_cast<bool>(change);
    if (change) Report(&CDeviceList::OnDeviceChange, std::move(change));
    return completed && changed;
}

bool CDeviceList::RemoveDevice(const DEVICE_DESCRIPTION& description) {
    std::unique_ptr<CDevice> removed;
    {
        CAutoLock lock(&ListLock);
        CDevice* target = FindDeviceByDescription(description);
        if (target == nullptr) return false;
        const auto match = std::find_if(Devices.begin(), Devices.end(), [&](const auto& device) {
            return device.get() == target;
        });
        if (match == Devices.end()) return false;
        Unindex(target);
        removed = std::move(*match);
        Devices.erase(match);
    }
    Report(&CDeviceList::OnDeviceRemoval, std::move(removed));
    return true;
}

void CDeviceList::RemoveAllDevices() {
    std::vector<std::unique_ptr<CDevice>> removed;
    {
        CAutoLock lock(&ListLock);
        removed.swap(Devices);
        ByKey.clear();
        ById.clear();
    }
    for (auto& device : removed) Report(&CDeviceList::OnDeviceRemoval, std::move(device));
}

void CDeviceList::MarkAllAbsent() {
    CAutoLock lock(&ListLock);
    for (const auto& device : Devices) device->Present = false;
}

void CDeviceList::RemoveAbsentDevices() {
    std::vector<std::unique_ptr<CDevice>> removed;
    SwallowingBoundary([&] {
        CAutoLock lock(&ListLock);
        std::vector<std::unique_ptr<CDevice>> kept;
        // Both reservations come first: once records start moving nothing may fail.
        kept.reserve(Devices.size());
        removed.reserve(Devices.size());
        for (auto& device : Devices) {
            if (!device->Present) Unindex(device.get());
            (device->Present ? kept : removed).push_back(std::move(device));
        }
        Devices.swap(kept);
    });
    for (auto& device : removed) Report(&CDeviceList::OnDeviceRemoval, std::move(device));
}

CDevice* CDeviceList::FindDeviceById(DWORD id) {
    CAutoLock lock(&ListLock);
    const auto found = ById.find(static_cast<WORD>(id & 0xFFFF));
    return found == ById.end() ? nullptr : found->second;
}

CDevice* CDeviceList::FindDeviceByDescription(const DEVICE_DESCRIPTION& description) {
    CAutoLock lock(&ListLock);
    const auto found = ByKey.find(description.Key);
    return found == ByKey.end() || found->second.empty() ? nullptr : found->second.front();
}

void CDeviceList::Unindex(const CDevice* device) noexcept {
    (void)ById.erase(device->GetDeviceId());
    const auto found = ByKey.find(device->GetKey());
    if (found == ByKey.end()) return;
    std::vector<CDevice*>& sameKey = found->second;
    sameKey.erase(std::remove(sameKey.begin(), sameKey.end(), device), sameKey.end());
    if (sameKey.empty()) ByKey.erase(found);
}

DWORD CDeviceList::GetDeviceCount() {
    CAutoLock lock(&ListLock);
    return static_cast<DWORD>(Devices.size());
}

CDevice* CDeviceList::FirstDevice(DeviceCursor& cursor) noexcept {
    cursor = 0;
    return Devices.empty() ? nullptr : Devices.front().get();
}

CDevice* CDeviceList::NextDevice(DeviceCursor& cursor) noexcept {
    if (cursor < Devices.size()) ++cursor;
    return cursor < Devices.size() ? Devices[cursor].get() : nullptr;
}
