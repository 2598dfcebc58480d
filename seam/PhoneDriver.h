// The seam, from the layer's side: the phone driver's side of device files, where the file
// calls of the Win32 layer enter the simulated machine. Implemented by sim/.
#pragma once

#include <memory>

#include "seam/DeviceIo.h"

namespace sim::detail {

// Binds a new file to the interface at `path` (compared without regard to letter case):
// 0, or ERROR_FILE_NOT_FOUND, ERROR_SHARING_VIOLATION or the interface's injected error.
DWORD AttachFile(const char* path, const std::shared_ptr<winapi::detail::DeviceFile>& file);
// The file's handle was closed: its pending requests are cancelled, its removal-event
// registrations dropped, and its share access released.
void DetachFile(const winapi::detail::DeviceFile& file);

struct Submission {
    enum Outcome { Completed, Pending, Failed };
    Outcome How;
    DWORD Error = 0;  // Failed: the request never started
};
// Hands a started request to the driver. Completed: CompleteRequest has run on this thread.
// Pending: it completes later on another thread. May call a phone application.
Submission Submit(const std::shared_ptr<winapi::detail::IoRequest>& request);

// Cancels the requests pending on the file that `thread` issued (0: any thread), only the
// one of `overlapped` when it is given. Cancelled requests complete with
// ERROR_OPERATION_ABORTED shortly afterwards, on the machine's worker thread. False when
// none was pending.
bool CancelRequests(const winapi::detail::DeviceFile& file, DWORD thread,
                    const OVERLAPPED* overlapped);

// Completes every request that `thread` issued and that is still pending, on any file,
// with ERROR_OPERATION_ABORTED, on this thread (the issuer, as it ends). No machine lock
// held.
void EndThreadRequests(DWORD thread);

// Completes each request with ERROR_GEN_FAILURE on this thread. No machine lock held.
void FailRequests(const std::vector<std::shared_ptr<winapi::detail::IoRequest>>& requests);

}  // namespace sim::detail
