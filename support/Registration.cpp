// Registration record of a module: TavGetRegistryBase() + "Modules\{class id}" under
// HKEY_LOCAL_MACHINE, with "Name" (text), "MediaType" (number) and, where the system has
// module files, "Path" (the file of the registered instance).
#include <cstdio>
#include <string>

#include "module/Owners.h"
#include "platform/TavTools.h"
#include "support/Boundary.h"
#include "support/HostPaths.h"
#include "support/Text.h"

namespace {

#define TAV_REGISTRY_BASE "SOFTWARE\\Tav\\Connectivity\\"

// "SOFTWARE\Tav\Connectivity\Modules\{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
std::string RecordPath(const GUID& id) {
    char text[96];
    std::snprintf(text, sizeof text,
                  TAV_REGISTRY_BASE "Modules\\{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1],
                  id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
    return text;
}

HRESULT WriteRecord(const std::string& path, const TAV_MODULE_INFO& info) {
    const UniqueBstr widePath(AnsiToBstr(path.data(), static_cast<int>(path.size())));
    const UniqueBstr file(ModuleFilePath(info.Instance));
    TavRegistry key;
    HRESULT hr = key.Open(HKEY_LOCAL_MACHINE, widePath.get(), TAV_REG_MODE_WRITE);
    if (SUCCEEDED(hr)) hr = key.SetString(WTEXT("Name"), info.ModuleName);
    if (SUCCEEDED(hr)) hr = key.SetValue(WTEXT("MediaType"), info.MediaType);
    if (SUCCEEDED(hr) && SysStringLen(file.get()) > 0) hr = key.SetString(WTEXT("Path"), file.get());
    return hr;
}

}  // namespace

BSTR TavGetRegistryBase() { return SysAllocString(WTEXT(TAV_REGISTRY_BASE)); }

HRESULT TavRegister(DWORD reserved, const TAV_MODULE_INFO& info) {
    return LibraryBoundary([&] {
        if (reserved != 0 || !info.ModuleName) return E_INVALIDARG;
        const std::string path = RecordPath(info.ClassId);
        const HRESULT hr = WriteRecord(path, info);
        // A half-written record would claim a registration that failed.
        if (FAILED(hr)) RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
        return hr;
    });
}

HRESULT TavUnregister(DWORD reserved, GUID classId) {
    return LibraryBoundary([&] {
        if (reserved != 0) return E_INVALIDARG;
        const LONG error = RegDeleteTreeA(HKEY_LOCAL_MACHINE, RecordPath(classId).c_str());
        if (error == ERROR_FILE_NOT_FOUND) return S_FALSE;
        return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(error);
    });
}
