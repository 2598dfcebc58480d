// A round of driver requests sent side by side: every request of the round starts at once,
// each on its own device file, and the round ends when all have answered or the one limit
// they share (DriverRequestLimit) has passed, so many silent interfaces cost one limit
// together, not one each.
//
// Thread: the issuing thread (the monitor thread) only; requests still pending at the limit
// or on `interrupt` are cancelled and drained before RunRound returns.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "module/OverlappedRequest.h"
#include "module/Owners.h"
#include "platform/win32.h"

struct DRIVER_ASK {
    std::string Path;
    DWORD Code = 0;
    DWORD OutputSize = 0;
    std::vector<BYTE> Input;
    // After the round: NotOpened when the file could not be opened (or the request block not
    // made), else the request's outcome; Request holds the answer block.
    enum class Result { NotOpened, Completed, Failed, TimedOut, Interrupted };
    Result What = Result::NotOpened;
    UniqueFile File;  // the caller may keep it open past the round
    std::unique_ptr<COverlappedRequest> Request;
};

// Sends every ask of `asks` and waits for them together. Blocks at most DriverRequestLimit
// (plus the drain of cancelled requests); ends at once when `interrupt` is set.
void RunRound(std::vector<DRIVER_ASK>& asks, HANDLE interrupt);
