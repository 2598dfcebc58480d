// The driver's preparation of a newly plugged phone: the module registers an event that the
// driver signals once the phone is ready for its service requests.
#pragma once

#include <string>

#include "platform/win32.h"

enum class Preparation { NotOpened, Done, TimedOut };

// Monitor thread. Registers an event with the driver through the interface at `path` and
// waits for it at most PreparationWaitMs; a rejected request costs a pause of
// RejectedPreparationPauseMs instead. Both end at once when `stop` is set. NotOpened when
// the interface cannot be opened (another interface of the phone may be tried); TimedOut
// when the driver never signalled within the limit.
Preparation PreparePhone(const std::string& path, HANDLE stop);

inline constexpr DWORD PreparationWaitMs = 60000;
inline constexpr DWORD RejectedPreparationPauseMs = 1000;
