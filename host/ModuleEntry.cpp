#include "host/ModuleEntry.h"

#include <cstdio>

#ifdef _WIN32

namespace {

template <class Function>
bool Find(HMODULE module, const char* name, Function& function) {
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    if (function == nullptr) std::fprintf(stderr, "TavUSBMM.dll has no %s\n", name);
    return function != nullptr;
}

}  // namespace

bool LoadModuleEntry(ModuleEntry& entry) {
    // Kept loaded for the life of the process.
    HMODULE module = LoadLibraryA("TavUSBMM.dll");
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load TavUSBMM.dll: error %u\n",
                     static_cast<unsigned>(GetLastError()));
        return false;
    }
    return Find(module, "TavLoadModule", entry.LoadModule) &&
           Find(module, "DllRegisterServer", entry.RegisterServer) &&
           Find(module, "DllUnregisterServer", entry.UnregisterServer);
}

#else

#include "module/Exports.h"

bool LoadModuleEntry(ModuleEntry& entry) {
    entry.LoadModule = &TavLoadModule;
    entry.RegisterServer = &DllRegisterServer;
    entry.UnregisterServer = &DllUnregisterServer;
    return true;
}

#endif
