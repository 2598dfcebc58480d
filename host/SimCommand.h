// usbmm sim: a long-lived simulated machine (Linux build) for one's own tools. The demo's
// phones (or a recorded machine), the module loaded and started, bridges to TCP for the
// services asked for, and commands on standard input that plug and unplug, until Ctrl-C,
// `quit` or the time given.
#pragma once

#include <string>
#include <vector>

struct SimRequest {
    std::string Replay;                // a snapshot file; empty: the demo's phones
    std::vector<std::string> Bridges;  // "SERVICE" or "SERVICE:PORT"
    std::string Address = "127.0.0.1";
    unsigned Seconds = 0;              // 0: until Ctrl-C or quit
    unsigned short AttachPort = 0;     // where other commands attach; 0: a free one
    bool Json = false;
};

// One --bridge value: service and port; false, with `error` telling why, when it is not one.
bool ParseBridgeOption(const std::string& text, unsigned& service, unsigned short& port,
                       std::string& error);

// Host's main thread; blocks. An ExitCode: ExitUsage for a wrong --bridge or --listen,
// ExitListen when a bridge cannot listen, ExitFailed when the module or a replay fails.
int RunSim(const SimRequest& request);
