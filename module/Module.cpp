#include "module/Module.h"

#include "module/Owners.h"

HINSTANCE ModuleInstance = nullptr;
CModuleInfo ModuleInfo;

BOOL ModuleProcessAttach(HINSTANCE instance) {
    ModuleInstance = instance;
    // Without the wide name TavInit has nothing to log under; the module still loads.
    UniqueBstr name(SysAllocString(WTEXT("TavUSBMM")));
    if (name) TavInit(ModuleInstance, name.get(), ModuleInfo);
    DisableThreadLibraryCalls(ModuleInstance);
    return TRUE;
}

void ModuleProcessDetach() {
    SysFreeString(ModuleInfo.LogFileName);
    ModuleInfo.LogFileName = nullptr;
    SysFreeString(ModuleInfo.ModulePath);
    ModuleInfo.ModulePath = nullptr;
    SysFreeString(ModuleInfo.ModuleName);
    ModuleInfo.ModuleName = nullptr;
}

#ifndef _WIN32
namespace {
// On Linux the library's load and unload stand in for process attach and detach. Defined
// after ModuleInfo so that it runs after ModuleInfo is built and before it goes.
struct LibraryLoad {
    LibraryLoad() { ModuleProcessAttach(reinterpret_cast<HINSTANCE>(&ModuleInstance)); }
    ~LibraryLoad() { ModuleProcessDetach(); }
} Load;
}  // namespace
#endif
