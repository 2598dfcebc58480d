// How many devices the module reports for a replayed snapshot, from what the snapshot holds:
// so that a host replaying it can wait for those reports instead of for a fixed time.
#pragma once

#include <cstddef>

#include "snapshot/Snapshot.h"

namespace snapshot {

// Each phone (one per parent; the interfaces without one make one more) whose primary OBEX
// interface opens and answers its name request or leaves it pending, and each recorded node
// with a location that a configuration matches, except the parent of such a phone. May
// throw bad_alloc.
std::size_t ExpectedReports(const Snapshot& recorded);

}  // namespace snapshot
