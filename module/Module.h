// Module-wide values: the module handle, the log context and the module class id.
#pragma once

#include "platform/TavTools.h"
#include "platform/win32.h"

// {9A34CBAD-3DAB-4439-9D6E-FE717F04C224}
inline constexpr GUID ModuleClassId = {0x9A34CBAD, 0x3DAB, 0x4439,
                                       {0x9D, 0x6E, 0xFE, 0x71, 0x7F, 0x04, 0xC2, 0x24}};

inline constexpr DWORD ModuleMediaType = 3;
inline constexpr const char* ModuleDisplayName = "USB cable";

// Saved at process attach.
extern HINSTANCE ModuleInstance;
// Passed to every TavLogDump of the module; its texts are freed at process detach.
extern CModuleInfo ModuleInfo;

// Process attach and detach: DllMain on Windows, the library's load and unload on Linux.
BOOL ModuleProcessAttach(HINSTANCE instance);
void ModuleProcessDetach();
