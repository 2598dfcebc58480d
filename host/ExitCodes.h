// What usbmm's exit code says: which error ended the command.
#pragma once

#include "platform/win32.h"

enum ExitCode : int {
    ExitOk = 0,
    ExitFailed = 1,          // any failure without a code of its own
    ExitUsage = 2,           // a wrong command line
    ExitModuleLoad = 3,      // the module or one of its entry points did not load
    ExitNoDevice = 4,        // no listed device has that id (MM_E_DEVICE_NOT_FOUND)
    ExitNoService = 5,       // the device lacks the service (MM_E_NO_SERVICE)
    ExitListen = 6,          // a bridge cannot listen there: the port is in use, or the
                             // system refuses the address
    ExitInterrupted = 130,   // Ctrl-C (or a termination request) ended the command
};

// The table above, for --help.
const char* ExitCodeHelp();

// The exit code for a module result: ExitOk for a success, ExitFailed for a failure without
// a code of its own.
int ExitCodeFor(HRESULT result);
