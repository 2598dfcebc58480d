#include "host/StartFailure.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/Formatting.h"
#include "module/Results.h"

namespace {

// Why Wine has no display for the module's window: DISPLAY is not set, or names a display
// of this machine whose X server is not running (its socket, seen through Wine's Z: drive,
// is not there). Empty when Wine has one, or this is not Wine; a display of another machine
// is not looked at.
std::string WhyWineHasNoDisplay() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) return {};
    // Wine shows a Windows program the environment it was started in, DISPLAY included.
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return "DISPLAY is not set";
    const std::string named(display);
    const std::size_t colon = named.find(':');
    const std::string host = named.substr(0, colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || !(host.empty() || host == "unix")) return {};
    const std::string number = named.substr(colon + 1, named.find('.', colon) - colon - 1);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return {};
    const std::string socket = "Z:\\tmp\\.X11-unix\\X" + number;
    if (GetFileAttributesA(socket.c_str()) != INVALID_FILE_ATTRIBUTES) return {};
    return "DISPLAY=" + named + " names no running X server";
#else
    return {};
#endif
}

}  // namespace

void ReportStartFailure(HRESULT result) {
    std::fprintf(stderr, "Initialize failed: %s\n", ResultName(result).c_str());
    if (result != MM_E_START_FAILED) return;
    const std::string why = WhyWineHasNoDisplay();
    if (!why.empty()) {
        std::fprintf(stderr,
                     "the module's notification window could not be created: Wine has no "
                     "display (%s); start one, e.g. run under xvfb-run\n",
                     why.c_str());
    }
}
