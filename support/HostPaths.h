// The two facts the library takes from the host system rather than from the Win32 layer:
// where the log file lives and which file a module was loaded from.
#pragma once

#include <string>

#include "platform/win32.h"

// The environment variable that names the log file for every process that has it.
inline constexpr char LogFileVariable[] = "TAVTOOLS_LOG";
// The file TAVTOOLS_LOG names; otherwise one per user: "TavTools.log" in %TEMP% on
// Windows; on Linux "TavTools.log" in $XDG_RUNTIME_DIR, or "TavTools-UID.log" in $TMPDIR
// (/tmp by default).
std::string DefaultLogFile();
// A new BSTR with the file of `instance` (the program for null); empty where the Win32 layer
// has no module files (Linux). Throws std::bad_alloc.
BSTR ModuleFilePath(HINSTANCE instance);
