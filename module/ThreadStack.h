// The stack that every thread of the module reserves: the reader pool's threads,
// the media's monitor and the support library's worker. Passed to CreateThread together with
// STACK_SIZE_PARAM_IS_A_RESERVATION, so that it is the reservation (not the commit) and a host
// built with a large default stack does not spend that much address space on each thread.
//
// Sized from the module's own deepest path. Every frame of the module has a fixed size (the
// largest 1 KiB, a failure being logged) and nothing of it recurses but the standard trees; its
// longest chain from any of these threads' routines, counted from the compiler's frame sizes
// with two virtual calls taken as the deepest function anywhere, is 7.5 KiB (the monitor's). A
// reader pool's thread measured under Wine goes 2.2 KiB deep (its group's wait array of 64
// handles) before it calls the host. The host's notifications (DataReceived, ConnectionLost,
// the media's device and state calls) run on these threads, so nearly all of the reservation
// is left for the host's code and the system calls made there. Wine gives every thread at least 1 MiB whatever is asked.
#pragma once

#include "platform/win32.h"

inline constexpr SIZE_T ModuleThreadStack = 256 * 1024;
