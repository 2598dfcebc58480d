// The USB media's probing of staged phones: preparation, service identification and the
// host's service check.
#include <cstdint>
#include <string>
#include <vector>

#include "devices/DriverRequest.h"
#include "devices/InstanceId.h"
#include "devices/InterfacePaths.h"
#include "devices/InterfaceProbe.h"
#include "devices/PhoneInstance.h"
#include "media/MediaImpl.h"
#include "module/AutoLock.h"
#include "module/Failure.h"
#include "platform/PhoneDriver.h"

namespace {

using Outcome = COverlappedRequest::Outcome;

constexpr DWORD PreparationWaitMs = 60000;
constexpr DWORD RejectedPreparationPauseMs = 1000;

enum class Preparation { NotOpened, Done, TimedOut };

// Registers an event with the driver, which signals it once the phone is prepared, and
// waits for it; a rejected request costs a pause instead. Both end at once on `stop`.
// NotOpened when the interface cannot be opened, so that another interface of the phone is
// tried; TimedOut when the driver never signalled within the limit.
Preparation PreparePhone(const std::string& path, HANDLE stop) {
    const UniqueFile file = OpenInterface(path);
    if (!file) return Preparation::NotOpened;
    const UniqueHandle prepared(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!prepared) return Preparation::Done;
    const std::unique_ptr<COverlappedRequest> request = NewDriverRequest(0);
    // The driver takes the handle as a 32-bit value, as a 32-bit process passes it.
    const auto handle = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(prepared.get()));
    const Outcome registered = SendControl(*request, file.get(), IOCTL_USBPHONE_REGISTER_EVENT,
                                           &handle, sizeof handle, 0, stop);
    if (registered == Outcome::Completed) {
        const HANDLE ends[2] = {stop, prepared.get()};
        if (WaitForMultipleObjects(2, ends, FALSE, PreparationWaitMs) == WAIT_TIMEOUT) {
            return Preparation::TimedOut;
        }
    } else if (registered != Outcome::Interrupted) {
        (void)WaitForSingleObject(stop, RejectedPreparationPauseMs);
    }
    return Preparation::Done;
}

}  // namespace

bool CMediaImpl::StopRequested() const {
    return WaitForSingleObject(StopEvent, 0) == WAIT_OBJECT_0;
}

bool CMediaImpl::PreparePhones() {
    SwallowingBoundary([this] {
        std::vector<std::string> paths;
        if (!PresentInterfacePaths(GUID_PHONE_INTERFACE, paths)) ThrowError(E_FAIL, 0);
        for (const std::string& path : paths) {
            if (StopRequested()) return;
            CDevice* phone = StagedPhoneOf(path);
            if (phone == nullptr) continue;
            DEVICE_DESCRIPTION description;
            phone->GetDescription(description);
            if (description.Prepared) continue;
            // A phone whose driver never signalled is not waited for again until it is
            // plugged anew, so it cannot hold back every later pass.
            const std::string instance = PhoneInstanceOf(path.c_str());
            if (UnpreparedInstances.count(instance) == 0) {
                const Preparation outcome = PreparePhone(path, StopEvent);
                if (outcome == Preparation::NotOpened) continue;
                if (outcome == Preparation::TimedOut) (void)UnpreparedInstances.insert(instance);
            }
            description.Prepared = true;
            phone->SetDescription(description);
        }
    });
    return true;
}

bool CMediaImpl::IdentifyServices() {
    SwallowingBoundary([this] {
        for (const GUID* interfaceClass : {&GUID_PHONE_INTERFACE, &GUID_PHONE_SERVICE0_INTERFACE,
                                           &GUID_PHONE_SERVICE5_INTERFACE}) {
            std::vector<std::string> paths;
            if (!PresentInterfacePaths(*interfaceClass, paths)) continue;
            for (const std::string& path : paths) {
                if (StopRequested()) return;
                CDevice* phone = StagedPhoneOf(path);
                if (phone == nullptr) continue;
                DEVICE_DESCRIPTION description;
                phone->GetDescription(description);
                if (interfaceClass == &GUID_PHONE_INTERFACE) {
                    (void)IdentifyInterface(path, description, StopEvent);
                } else if (interfaceClass == &GUID_PHONE_SERVICE0_INTERFACE) {
                    (description.IdentifiedByQuery ? description.Service0Path
                                                   : description.Service128Path) = path;
                } else {
                    description.Service5Path = path;
                }
                phone->SetDescription(description);
            }
        }
    });
    return true;
}

HRESULT CMediaImpl::CheckService(DWORD deviceId, DWORD service) {
    return ReturningBoundary([this, deviceId, service] {
        DEVICE_DESCRIPTION description;
        {
            // The monitor thread may remove the device meanwhile: copy it under the lock.
            CAutoLock lock(&ListLock);
            CDevice* device = FindDeviceById(deviceId);
            if (!PassesPointerGuard(device)) ThrowResult(MM_E_DEVICE_NOT_FOUND);
            device->GetDescription(description);
        }
        if (!OffersService(description, service)) ThrowResult(MM_E_NO_SERVICE);
        return S_OK;
    });
}
