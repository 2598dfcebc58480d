// Inside the Win32 layer: control of the process-wide registry store, for test resets.
#pragma once

namespace winapi::detail {

// Wipes every key and value under every root. Keys still open stay valid handles, but their
// key counts as deleted (ERROR_KEY_DELETED). Takes the registry lock; may be called from any
// thread.
void ResetRegistry();

}  // namespace winapi::detail
