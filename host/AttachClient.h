// The commands as clients of a process that hosts the module (`usbmm sim`, `usbmm daemon`):
// `list`, `monitor`, `open` and `bridge` with --connect HOST:PORT (or USBMM_CONNECT) speak
// the attach protocol (host/AttachProtocol.h) instead of loading a module of their own.
// Each is the host's main thread, blocks, and returns an ExitCode: ExitFailed when the
// endpoint does not answer, the code of the reply's error otherwise.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

// The endpoint --connect gave, or USBMM_CONNECT's; empty for none.
std::string AttachEndpoint(const std::string& given);

int RunAttachedList(const std::string& endpoint, bool json);
// Until `seconds` passed (0: no limit), Ctrl-C, or the hosting process ended.
int RunAttachedMonitor(const std::string& endpoint, unsigned seconds, bool json);
// Sends `data` to the service of the device named `device` (id, identifier or name), then
// prints what comes back, chunk by chunk as hex, for `listenMs`.
int RunAttachedOpen(const std::string& endpoint, const std::string& device, unsigned service,
                    const std::vector<BYTE>& data, DWORD listenMs);
// A local TCP listener whose every connection is carried to the service of the device
// named `device`, resolved anew for each connection, so that a re-plugged phone (a new id)
// is followed by its identifier or name.
int RunAttachedBridge(const std::string& endpoint, const std::string& device, unsigned service,
                      const std::string& address, unsigned short port, unsigned seconds);
