// The only place where the two builds differ: the Win32 layer for Linux has no temporary
// directory and no module files.
#include "support/HostPaths.h"

#include <new>
#include <vector>

#ifndef _WIN32
#include <unistd.h>

#include <cstdlib>
#endif

#ifdef _WIN32

std::string DefaultLogFile() {
    char chosen[MAX_PATH + 1];
    const DWORD given = GetEnvironmentVariableA(LogFileVariable, chosen, sizeof chosen);
    if (given > 0 && given < sizeof chosen) return std::string(chosen, given);
    // The temporary directory is the user's own.
    char directory[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof directory, directory);
    if (length == 0 || length >= sizeof directory) return "TavTools.log";
    return std::string(directory, length) + "TavTools.log";
}

BSTR ModuleFilePath(HINSTANCE instance) {
    // Paths may be longer than MAX_PATH; a full buffer means the name was cut.
    for (DWORD size = MAX_PATH;; size *= 2) {
        std::vector<WCHAR> buffer(size);
        const DWORD length = GetModuleFileNameW(instance, buffer.data(), size);
        if (length < size || size >= 32768) {
            BSTR path = SysAllocStringLen(buffer.data(), length < size ? length : 0);
            if (!path) throw std::bad_alloc();
            return path;
        }
    }
}

#else

std::string DefaultLogFile() {
    const char* chosen = std::getenv(LogFileVariable);
    if (chosen != nullptr && *chosen != '\0') return chosen;
    // One file per user: the user's runtime directory, or the temporary one with the user's id.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime == '/') return std::string(runtime) + "/TavTools.log";
    const char* temporary = std::getenv("TMPDIR");
    const std::string folder = temporary != nullptr && *temporary == '/' ? temporary : "/tmp";
    return folder + "/TavTools-" + std::to_string(getuid()) + ".log";
}

BSTR ModuleFilePath(HINSTANCE) {
    BSTR path = SysAllocString(WTEXT(""));
    if (!path) throw std::bad_alloc();
    return path;
}

#endif
