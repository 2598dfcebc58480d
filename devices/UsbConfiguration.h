// One phone configuration from the registry: a vendor number and a product range (or a
// product text) by which devices without the driver's interfaces are recognised.
#pragma once

#include <memory>
#include <vector>

#include "module/Owners.h"
#include "platform/win32.h"

struct USB_CONFIGURATION {
    UniqueBstr ConfigName;  // name of the configuration's registry subkey
    DWORD VendorID = 0;
    DWORD ProdIDMin = 0;
    DWORD ProdIDMax = 0;
    UniqueBstr ProdIDString;  // may be null
};

using ConfigurationList = std::vector<std::unique_ptr<USB_CONFIGURATION>>;

// Reads every subkey of TavGetRegistryBase() + "Configurations\" in registry order. A
// missing key gives no records; a subkey that cannot be opened is skipped; a missing value
// leaves its field zero or null. Throws E_OUTOFMEMORY when a name cannot be copied.
ConfigurationList ReadConfigurations();
// The same under `base` + "Configurations\". A null base (the library could not allocate
// it) throws E_OUTOFMEMORY rather than reading a key at the top of HKEY_LOCAL_MACHINE.
ConfigurationList ReadConfigurationsUnder(const WCHAR* base);
