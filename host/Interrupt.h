// Ctrl-C for the commands that run until a time is up.
#pragma once

// Host's main thread: blocks until `seconds` have passed (0: no limit) or Ctrl-C was
// pressed since the program started; true for Ctrl-C. Wakes every 50 ms to look.
bool WaitForInterrupt(unsigned seconds);
// Host's main thread: from now on Ctrl-C (and a termination request) only sets the flag
// that Interrupted reads.
void CatchInterrupt();
// Any thread: Ctrl-C was pressed since CatchInterrupt.
bool Interrupted();
// Any thread: ends WaitForInterrupt as Ctrl-C would, for a command whose work ended on its
// own (the process it was attached to went away).
void RaiseInterrupt();
