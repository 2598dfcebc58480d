#include "devices/PhonePreparation.h"

#include <cstdint>
#include <memory>

#include "devices/DriverRequest.h"
#include "module/Owners.h"
#include "platform/PhoneDriver.h"

using Outcome = COverlappedRequest::Outcome;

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
