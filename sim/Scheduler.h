// Inside the simulated machine: delayed driver work (late answers, preparation signals,
// completions of cancelled requests) on one worker thread.
#pragma once

#include <functional>

#include "winapi/types.h"

namespace sim::detail {

// Runs `task` on the worker thread after `delayMs` on the machine's time scale (0: as soon
// as possible, but never on the calling thread). Tasks run in deadline order with no
// machine lock held; a task must itself check that what it acts on still exists.
void Schedule(DWORD delayMs, std::function<void()> task);

}  // namespace sim::detail
