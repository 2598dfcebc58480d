#include "devices/PhoneRecord.h"

#include "devices/InterfaceProbe.h"
#include "platform/PhoneDriver.h"

void RETRY::Failed(DWORD now) noexcept {
    DWORD wait = FirstRetryMs;
    for (unsigned i = 1; i < Failures + 1 && wait < RetryCapMs; ++i) wait *= 2;
    if (wait > RetryCapMs) wait = RetryCapMs;
    ++Failures;
    DueAt = now + wait;
}

DWORD RETRY::Left(DWORD now) const noexcept {
    const LONG left = static_cast<LONG>(DueAt - now);
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

namespace {

// DescribePhone; `heldForFunctions` tells whether a path was held back only for functions
// without an interface.
DEVICE_DESCRIPTION Describe(const PHONE_RECORD& phone, bool& heldForFunctions) {
    DEVICE_DESCRIPTION description;
    description.Key = phone.Key;
    description.Prepared = true;
    heldForFunctions = false;
    using State = INTERFACE_ANSWER::State;
    // A filing that takes a path only for want of another claimant waits for the main
    // interfaces, and the functions not started yet, that could still claim it: a host must
    // never open one service on another service's interface because that interface has not
    // answered or its function has not started yet.
    bool unknownBefore = false;
    for (const auto& [upper, answer] : phone.Interfaces) {
        if (answer.Interface.Class != &GUID_PHONE_INTERFACE) continue;
        if (answer.What == State::Named) {
            // The name is compared only where it matters: compares are costly.
            bool held = false;
            if (unknownBefore ||
                (description.ObexPath.empty() && FunctionMayClaim(phone, &upper))) {
                held = TakesObexForWant(answer.ServiceName.c_str());
                heldForFunctions = heldForFunctions || (held && !unknownBefore);
            }
            if (!held) {
                FileByServiceName(answer.ServiceName.c_str(), answer.Interface.Path, description);
            }
        }
        unknownBefore |= answer.What == State::Unasked || answer.What == State::Failed;
    }
    // An unnamed interface takes whichever path the named ones left: it waits for them all.
    bool unnamedHeld = unknownBefore;
    for (const auto& [upper, answer] : phone.Interfaces) {
        if (answer.What != State::Unnamed || answer.Interface.Class != &GUID_PHONE_INTERFACE) {
            continue;
        }
        if (!unnamedHeld && FunctionMayClaim(phone, nullptr)) {
            unnamedHeld = heldForFunctions = true;
        }
        if (unnamedHeld) break;
        FileByFlag(answer.Flag, answer.Interface.Path, description);
        description.IdentifiedByQuery = true;
    }
    for (const auto& [upper, answer] : phone.Interfaces) {
        const GUID* interfaceClass = answer.Interface.Class;
        if (interfaceClass == &GUID_PHONE_SERVICE0_INTERFACE) {
            (description.IdentifiedByQuery ? description.Service0Path
                                           : description.Service128Path) = answer.Interface.Path;
        } else if (interfaceClass == &GUID_PHONE_SERVICE5_INTERFACE) {
            description.Service5Path = answer.Interface.Path;
        }
    }
    return description;
}

}  // namespace

DEVICE_DESCRIPTION DescribePhone(const PHONE_RECORD& phone) {
    bool heldForFunctions = false;
    return Describe(phone, heldForFunctions);
}

bool HoldsForFunctions(const PHONE_RECORD& phone) {
    bool heldForFunctions = false;
    (void)Describe(phone, heldForFunctions);
    return heldForFunctions;
}
