// The module's entry points as the host reaches them: by plain name from the loaded DLL on
// Windows, as a host framework does; linked directly on Linux.
#pragma once

#include "platform/win32.h"

struct ModuleEntry {
    HRESULT(WINAPI* LoadModule)(DWORD reserved, IUnknown** object) = nullptr;
    HRESULT(WINAPI* RegisterServer)() = nullptr;
    HRESULT(WINAPI* UnregisterServer)() = nullptr;
};

// False (with a message on stderr) when the module or one of its entry points is missing.
bool LoadModuleEntry(ModuleEntry& entry);
