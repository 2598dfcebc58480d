#include "host/ExitCodes.h"

#include "module/Results.h"

int ExitCodeFor(HRESULT result) {
    if (SUCCEEDED(result)) return ExitOk;
    if (result == MM_E_DEVICE_NOT_FOUND) return ExitNoDevice;
    if (result == MM_E_NO_SERVICE) return ExitNoService;
    return ExitFailed;
}

const char* ExitCodeHelp() {
    return "Exit codes:\n"
           "    0  done\n"
           "    1  any other failure\n"
           "    2  a wrong command line\n"
           "    3  the module or one of its entry points did not load\n"
           "    4  no listed device has that id (MM_E_DEVICE_NOT_FOUND)\n"
           "    5  the device lacks the service (MM_E_NO_SERVICE)\n"
           "    6  a bridge cannot listen there: the port is in use, or the address is refused\n"
           "  130  Ctrl-C ended the command\n";
}
