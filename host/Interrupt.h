// Ctrl-C (and a termination request) for the commands that wait: it ends their waits, and
// the command exits with ExitInterrupted. Every wait here blocks without waking up until
// its time or Ctrl-C.
#pragma once

#include "platform/win32.h"

// Host's main thread, before the first wait: from now on Ctrl-C only sets what Interrupted
// reads and wakes the waits below. Once per process; later calls do nothing.
void CatchInterrupt();
// Any thread: Ctrl-C was pressed since CatchInterrupt.
bool Interrupted();
// Host's main thread: blocks until `seconds` of real time have passed (0: no limit) or
// Ctrl-C; true for Ctrl-C.
bool WaitForInterrupt(unsigned seconds);
// Host's main thread: as Sleep (on the simulated machine, on its time scale), ended early
// by Ctrl-C; true for Ctrl-C.
bool PauseUnlessInterrupted(DWORD milliseconds);
#ifndef _WIN32
// A descriptor that turns readable at Ctrl-C and stays so, for a poll of one's own; -1
// before CatchInterrupt.
int InterruptDescriptor();
#endif
// Any thread: ends the waits above as Ctrl-C would, for a command whose work ended on its
// own (the process it was attached to went away).
void RaiseInterrupt();
