// The seam, from the layer's side: the simulated machine's injected failures and holds of
// system calls, as the Win32 layer's calls meet them on entry. Implemented by sim/.
#pragma once

#include "sim/Machine.h"

namespace sim::detail {

// Called first thing by the call of that kind, with no layer lock held: waits while the
// kind is held, then gives the error the call must fail with, or 0 to go on.
DWORD EnterCall(Call call);
// Clears every failure and releases every held call (machine reset).
void ResetCalls();

}  // namespace sim::detail
