// Inside the simulated machine: the byte pipe of each interface, host reads and writes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "seam/PhoneDriver.h"
#include "sim/State.h"

namespace sim::detail {

// Enter with the machine lock held through `lock`; it is released before any completion
// or phone application runs.
Submission SubmitRead(std::unique_lock<std::mutex>& lock, InterfaceState& state,
                      const std::shared_ptr<winapi::detail::IoRequest>& request);
Submission SubmitWrite(std::unique_lock<std::mutex>& lock, InterfaceState& state,
                       const std::shared_ptr<winapi::detail::IoRequest>& request);
// Answers a request as the test chose: fails it, runs `finish` now (after releasing
// `lock`), or leaves it pending for `finish` after a delay or until it is cancelled.
Submission SubmitAnswered(std::unique_lock<std::mutex>& lock, InterfaceState& state,
                          const std::shared_ptr<winapi::detail::IoRequest>& request,
                          const Answer& answer, std::function<void()> finish);

}  // namespace sim::detail
