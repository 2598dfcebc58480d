// The driver's preparation of a newly plugged phone: the module registers an event that the
// driver signals once the phone is ready for its service requests, and waits for it at most
// PreparationWaitMs; a registration the driver rejects (or does not support) costs a pause
// of RejectedPreparationPauseMs instead, as the phone may still be starting.
#pragma once

#include "platform/win32.h"

inline constexpr DWORD PreparationWaitMs = 60000;
inline constexpr DWORD RejectedPreparationPauseMs = 1000;
