// The two facts the library takes from the host system rather than from the Win32 layer:
// where the log file lives and which file a module was loaded from.
#pragma once

#include <string>

#include "platform/win32.h"

// "TavTools.log" in the temporary directory (%TEMP% on Windows, /tmp on Linux).
std::string DefaultLogFile();
// A new BSTR with the file of `instance` (the program for null); empty where the Win32 layer
// has no module files (Linux). Throws std::bad_alloc.
BSTR ModuleFilePath(HINSTANCE instance);
