// usbmm bridge DEVICE SERVICE [--listen ADDR] [--port N] [--time SECONDS].
#pragma once

#include <string>

#include "host/Socket.h"
#include "platform/HostInterfaces.h"

struct BridgeRequest {
    DWORD Device = 0;
    DWORD Service = 0;
    std::string Address = "127.0.0.1";
    unsigned short Port = 0;
    unsigned Seconds = 0;  // 0: until Ctrl-C
};

// The message and exit code for a listener that did not start on `address`:`port`; stderr.
int ReportListenFailure(CListener::Outcome outcome, const std::string& address,
                        unsigned short port, const std::string& error);

// Takes over the caller's reference to `media`: checks the address, initialises the media,
// waits for the first scan, checks that the device is listed with the service, bridges
// until the time is up or Ctrl-C, and uninitialises. Host's main thread; blocks. An
// ExitCode: ExitUsage (not an address), ExitListen (busy port, refused address),
// ExitNoDevice, ExitNoService for those errors, with the reason on stderr; ExitInterrupted
// when Ctrl-C ended it.
int RunBridge(IMediaMM* media, const BridgeRequest& request);
