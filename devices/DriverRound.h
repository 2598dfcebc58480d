// A round of driver requests sent side by side: every request of the round starts at once,
// each on its own device file, and the round ends when all have answered or the one limit
// they share (DriverRequestLimit) has passed, so many silent interfaces cost one limit
// together, not one each.
//
// A round can also be cut short by a machine change (the `refresh` event an interface
// arrival or removal sets): what has not answered then is cancelled, drained and left Cut,
// to be asked again; it is neither a failure nor an answer. A request whose rounds have been
// cut for a whole limit (from the start of the first round of its run of cuts) is not cut
// again: a round holding one runs to its end, so a machine that keeps changing cannot keep a
// slow phone from answering, and costs others at most one limit for it.
//
// Thread: the issuing thread (the monitor thread) only; requests still pending at the limit,
// on `stop` or on a cut are cancelled and drained before RunRound returns.
#pragma once

#include <functional>
#include <memory>
#include <optional>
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
    // GetTickCount at the start of the first of the rounds this request was cut from in a
    // row: the caller's, set here by a first cut; none while its last round was not cut.
    std::optional<DWORD> CutSince;
    // After the round: NotOpened when the file could not be opened (or the request block not
    // made), Cut when a machine change ended the round first (nothing sent, or cancelled),
    // else the request's outcome; Request holds the answer block.
    enum class Result { NotOpened, Completed, Failed, TimedOut, Interrupted, Cut };
    Result What = Result::NotOpened;
    UniqueFile File;  // the caller may keep it open past the round
    // Set: the request goes through this file of an earlier ask of the round (which owns it
    // and outlives it) instead of a file of its own.
    HANDLE Through = nullptr;
    std::unique_ptr<COverlappedRequest> Request;
};

// Called in the round once `asks[answered]` completed; it may append asks (through that
// ask's file, for one), which go out at once and are waited for, each with a limit of its
// own from when it was sent.
using AnsweredInRound = std::function<void(std::size_t answered, std::vector<DRIVER_ASK>& asks)>;

// Sends every ask of `asks` and waits for them together. Blocks at most DriverRequestLimit
// (plus the drain of cancelled requests; an ask `answered` appends has its own limit from
// when it went out); ends at once when `stop` is set, and when
// `refresh` (may be null) is set before or during the round and every request of the round
// may be cut, or `urgent` (may be null: a host that wants the interfaces, devices/OpenTurn.h)
// is set, whatever the requests. True when the round was cut. The events are only read,
// never reset.
bool RunRound(std::vector<DRIVER_ASK>& asks, HANDLE stop, HANDLE refresh,
              HANDLE urgent = nullptr, const AnsweredInRound& answered = {});
