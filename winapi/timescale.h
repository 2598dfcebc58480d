// Time scale of this layer (not a Win32 name): every timed wait and Sleep lasts its given
// milliseconds times the scale, so tests run long module delays quickly. 1.0 by default.
#pragma once

#include "winapi/types.h"

namespace winapi {

void SetTimeScale(double scale);
double GetTimeScale();
// Milliseconds that a wait of `milliseconds` lasts now; INFINITE stays INFINITE.
DWORD ScaledMilliseconds(DWORD milliseconds);

}  // namespace winapi
