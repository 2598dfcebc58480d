#include "host/StartFailure.h"

#include <cstdio>
#include <cstdlib>

#include "host/Formatting.h"
#include "module/Results.h"

namespace {

// Wine shows a Windows program the environment it was started in, DISPLAY included.
bool UnderWineWithoutDisplay() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) return false;
    const char* display = std::getenv("DISPLAY");
    return display == nullptr || *display == '\0';
#else
    return false;
#endif
}

}  // namespace

void ReportStartFailure(HRESULT result) {
    std::fprintf(stderr, "Initialize failed: %s\n", ResultName(result).c_str());
    if (result == MM_E_START_FAILED && UnderWineWithoutDisplay()) {
        std::fprintf(stderr, "the module's notification window could not be created: Wine has "
                             "no display (DISPLAY is not set); start one, e.g. run under "
                             "xvfb-run\n");
    }
}
