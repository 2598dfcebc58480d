#include <cstring>

#include "module/Exports.h"
#include "module/LiveObjects.h"
#include "module/Module.h"
#include "module/Owners.h"

#ifdef _WIN32
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) return ModuleProcessAttach(instance);
    if (reason == DLL_PROCESS_DETACH) ModuleProcessDetach();
    return TRUE;
}
#endif

HRESULT WINAPI DllCanUnloadNow() {
    return CLiveObject::Live() == 0 ? S_OK : S_FALSE;
}

HRESULT WINAPI DllGetClassObject(REFCLSID, REFIID, LPVOID*) {
    return E_FAIL;
}

HRESULT WINAPI DllRegisterServer() {
    TAV_MODULE_INFO record;
    std::memset(&record, 0, sizeof(record));
    record.ClassId = ModuleClassId;
    UniqueBstr name(SysAllocString(WTEXT("USB cable")));
    record.ModuleName = name.get();
    record.MediaType = ModuleMediaType;
    record.Instance = ModuleInstance;
    const HRESULT result = TavRegister(0, record);
    return result < 0 ? E_FAIL : S_OK;
}

HRESULT WINAPI DllUnregisterServer() {
    (void)TavUnregister(0, ModuleClassId);
    return S_OK;
}
