// Time scale of this layer (not a Win32 name): every timed wait and Sleep lasts its given
// milliseconds times the scale, so tests run long module delays quickly. 1.0 by default.
#pragma once

#include "winapi/types.h"

namespace winapi {

void SetTimeScale(double scale);
double GetTimeScale();
// Milliseconds that a wait of `milliseconds` lasts now; INFINITE stays INFINITE.
DWORD ScaledMilliseconds(DWORD milliseconds);
// The machine's clock in milliseconds (what GetTickCount gives): it moves by n while a wait
// of n milliseconds lasts, whatever the scale; wraps like the system's count. Any thread.
DWORD MachineMilliseconds();

}  // namespace winapi
