// Inside the Win32 layer: what the end of a thread does to the requests it issued.
#pragma once

namespace winapi::detail {

// Cancels every request the calling thread issued that is still pending, on every file:
// each completes with ERROR_OPERATION_ABORTED before this returns, as the system's thread
// rundown waits for its requests. Called as a thread ends (CreateThread's threads before
// their handle is signalled; any other thread that issued I/O at its thread-local teardown),
// with no layer lock held.
void EndThreadIo();

}  // namespace winapi::detail
