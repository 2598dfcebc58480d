// The functions of a plugged phone that have not started yet. Windows makes the node of every
// function of a composite phone when the phone is plugged, and then starts the functions one
// by one, each enabling its interface as it starts; discovery follows interfaces, so a
// function still to start is known only by its node. A path that an interface takes only for
// want of another claimant waits for those functions (PhoneRecord.h); a function whose node
// is of another setup class than the phone's started functions is another driver's (a modem,
// a storage function) and claims nothing. The wait is bounded:
// once one request limit has passed without any interface joining the phone's record, a
// function still without an interface (its start failed, it found no driver, or another
// driver serves it) claims nothing any more, for as long as the record lasts; nor does any
// once every function had an interface.
//
// The nodes are read once per record, and only when such a path is held back for them, in
// one reading for every such record of the pass: under Wine a reading of the device tree
// costs milliseconds.
//
// Thread: the monitor thread only (the records are the discovery's).
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/win32.h"

struct PHONE_FUNCTIONS {
    // The phone's function nodes present at the reading that may carry an interface of the
    // phone driver, each spelled as an interface path spells its node: upper-cased,
    // "\\?\USB#VID_1234&PID_00AB&MI_03#6&1A2B3C4D&0&0003".
    std::set<std::string> Nodes;
    bool Read = false;     // Nodes holds a reading; before it, every function may claim
    bool Over = false;     // every function started, or the wait ran out: none claims
    bool Holding = false;  // a path was held back for the functions at the last look
};

struct PHONE_RECORD;

// Before the phones' names are asked in a pass: ends the wait of each record one request
// limit after its last interface joined, or once every function read had an interface, and
// reads the nodes of the records that hold a path back for their functions and have no
// reading yet (one reading of the device tree for all of them, through SetupAPI). Does not
// block. May throw bad_alloc.
void FollowFunctions(const std::vector<std::unique_ptr<PHONE_RECORD>>& phones);

// Milliseconds until the record's wait runs out while it holds a path back (0 when due);
// INFINITE otherwise. A pass is due then, to file the path.
DWORD FunctionsDueIn(const PHONE_RECORD& phone, DWORD now) noexcept;

// Whether a function of `phone` without an interface in its record may still claim a path
// taken for want of it: one whose node comes before `upperPath`'s node in path order, or
// (`upperPath` null) any. True before the nodes were read, false once the wait is over.
bool FunctionMayClaim(const PHONE_RECORD& phone, const std::string* upperPath);
