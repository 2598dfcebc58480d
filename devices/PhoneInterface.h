// One present interface of the phone driver, its texts parsed once: the phone it belongs to
// (Key), the plugged instance (PhoneInstance.h), its node's instance id and its device path.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

struct PHONE_INTERFACE {
    std::string Key;
    std::string Instance;
    std::string InstanceId;  // of the interface's node; read for the parent search
    std::string Path;
    const GUID* Class = nullptr;  // one of the driver's interface classes
};

// The present interfaces of `interfaceClass` in enumeration order (one whose path or node
// cannot be read is left out); false when the class cannot be enumerated. Any thread; does
// not block. May throw bad_alloc.
bool ReadPhoneInterfaces(const GUID& interfaceClass, std::vector<PHONE_INTERFACE>& interfaces);
