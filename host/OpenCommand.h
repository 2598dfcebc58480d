// usbmm open: a stream to one service of a listed phone, as a host uses it. Opens the stream,
// sends the user's bytes, reports every frame received as a hex dump with its length and the
// loss of the connection, then closes it.
#pragma once

#include <string>
#include <vector>

#include "host/Report.h"
#include "platform/HostInterfaces.h"

struct OpenRequest {
    DWORD Device = 0;       // the listed device's number, e.g. 0x3001
    DWORD Service = 0;      // 0 to 5 or 128
    std::vector<BYTE> Data;  // sent once the stream is advised; nothing when empty
    DWORD ListenMs = 5000;  // how long frames are awaited after the send
    unsigned ListenFrames = 0;  // non-zero: the wait also ends once this many frames came
};

// Host's thread, `media` initialised. Blocks for up to ListenMs after the send, less when
// the connection is lost. 0 when the stream opened and the bytes were sent; otherwise the
// exit code of the failing call's result, with the call and the result's name reported as a
// failure. Reports come on this thread and the stream's threads.
int ExchangeOnStream(IMediaMM* media, const OpenRequest& request,
                     const ReportSink& sink = PrintReport);

// Hex digits with optional separators (space, ':', '-', ',') appended as bytes; false for
// anything else or an odd digit count.
bool AppendHex(const char* text, std::vector<BYTE>& bytes);
// The bytes of the file at `path` appended; false when it cannot be read.
bool AppendFile(const char* path, std::vector<BYTE>& bytes);

// `usbmm open DEVICE SERVICE [HEX...] [-f FILE] [-t SECONDS]`: takes over the caller's
// reference to `media`, initialises it, waits for the first scan, exchanges, uninitialises.
// An exit code that says which call failed (host/ExitCodes.h).
int RunOpenCommand(IMediaMM* media, const OpenRequest& request);

#ifndef _WIN32
#include "sim/Machine.h"

// The demo's part (simulated machine): `usbmm open` on service 1 of the first listed phone,
// `phone`, whose simulated application on interface `obexInterface` answers every packet;
// then the failures for a service the phone lacks and for an unknown device. False when the
// answer did not come.
bool DemoOpenStream(IMediaMM* media, sim::PhoneId phone, unsigned obexInterface,
                    const ReportSink& sink);
#endif
