// usbmm daemon [--listen ADDR] [--port N] [-t SECONDS]: one long-lived process that hosts the
// module and serves the attach protocol, so that list, monitor, open and bridge run with
// --connect beside it instead of each starting a module of its own.
#pragma once

#include <string>

#include "platform/HostInterfaces.h"

struct DaemonRequest {
    std::string Address = "127.0.0.1";
    unsigned short Port = 0;  // 0: a free one, printed
    unsigned Seconds = 0;     // 0: until Ctrl-C
    bool Json = false;
};

// Takes over the caller's reference to `media`: initialises it, serves until the time is
// up or Ctrl-C, uninitialises. Host's main thread; blocks. An ExitCode.
int RunDaemon(IMediaMM* media, const DaemonRequest& request);
