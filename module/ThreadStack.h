// The stack that every thread of the module reserves: the streams' reader and control threads,
// the media's monitor and the support library's worker. Passed to CreateThread together with
// STACK_SIZE_PARAM_IS_A_RESERVATION, so that it is the reservation (not the commit) and a host
// built with a large default stack does not spend that much address space on each thread.
//
// Sized from the module's own deepest path: every frame of the module is of fixed size, the
// largest 1 KiB (a failure being logged), and the reader thread measured under Wine goes 1.1 KiB
// deep between its notifications. The host's notifications (DataReceived, ConnectionLost, the
// media's arrival and removal calls) run on these threads, so most of the reservation is left
// for the host's code and the system calls it makes there. Wine reserves at least 1 MiB for any
// thread whatever is asked.
#pragma once

#include "platform/win32.h"

inline constexpr SIZE_T ModuleThreadStack = 256 * 1024;
