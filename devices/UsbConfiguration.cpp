#include "devices/UsbConfiguration.h"

#include <string>

#include "module/Failure.h"
#include "module/WideText.h"
#include "platform/TavTools.h"

ConfigurationList ReadConfigurations() {
    UniqueBstr base(TavGetRegistryBase());
    return ReadConfigurationsUnder(base.get());
}

ConfigurationList ReadConfigurationsUnder(const WCHAR* base) {
    if (base == nullptr) ThrowResult(E_OUTOFMEMORY);
    ConfigurationList configurations;
    const std::basic_string<WCHAR> path =
        std::basic_string<WCHAR>(base) + WTEXT("Configurations\\");
    TavRegistry key;
    if (FAILED(key.Open(HKEY_LOCAL_MACHINE, path.c_str(), TAV_REG_MODE_READ))) {
        return configurations;
    }
    DWORD count = 0;
    TAV_REG_VALUE* records = nullptr;
    if (FAILED(key.EnumerateKeys(&count, &records))) return configurations;
    UniqueTaskMemory recordMemory(records);

    for (DWORD i = 0; i < count; ++i) {
        TavRegistry subkey;
        const std::basic_string<WCHAR> subkeyPath = path + records[i].Name;
        if (FAILED(subkey.Open(HKEY_LOCAL_MACHINE, subkeyPath.c_str(), TAV_REG_MODE_READ))) {
            continue;
        }
        auto configuration = std::make_unique<USB_CONFIGURATION>();
        configuration->ConfigName.reset(CopyBstr(records[i].Name));
        (void)subkey.GetValue(WTEXT("ProdIDMin"), &configuration->ProdIDMin);
        (void)subkey.GetValue(WTEXT("ProdIDMax"), &configuration->ProdIDMax);
        (void)subkey.GetValue(WTEXT("VendorID"), &configuration->VendorID);
        (void)subkey.GetString(WTEXT("ProdIDString"), configuration->ProdIDString.put());
        configurations.push_back(std::move(configuration));
    }
    return configurations;
}
