// The failure convention: inside an operation a failure travels as a thrown 32-bit HRESULT;
// every entry from the host or a thread is a boundary that turns what was thrown back into
// a result. Two boundaries exist: returning and swallowing.
#pragma once

#include <utility>

#include "module/Results.h"
#include "platform/win32.h"

// Logs the pair (hr, detail), then throws hr as a signed 32-bit value.
[[noreturn]] void ThrowError(HRESULT hr, DWORD detail);
// hr = 0x80040000 | code, then as ThrowError.
[[noreturn]] void ThrowModuleError(DWORD code, DWORD detail);
// Throws hr without a log line.
[[noreturn]] void ThrowResult(HRESULT hr);
// Formats into a zero-filled 1024-byte buffer (longer text is cut at 1023 characters) and
// logs it as one line.
void LogFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Maps the exception being handled to a result: a thrown 32-bit value is the result, with no
// further log line; anything else logs "Exception catched!" once and gives MM_E_UNEXPECTED.
// Call only inside a catch block.
HRESULT ResultOfCaughtException() noexcept;

// Returning boundary: the body's result, or what it threw mapped as above.
template <class Body>
HRESULT ReturningBoundary(Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return ResultOfCaughtException();
    }
}

// Swallowing boundary: thrown codes are dropped silently, anything else is logged. Returns
// true when the body completed.
template <class Body>
bool SwallowingBoundary(Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
        return true;
    } catch (...) {
        (void)ResultOfCaughtException();
        return false;
    }
}

// Pointer guard: not null and not rejected by IsBadCodePtr. A pointer that may have gone
// stale (host callbacks, objects from lists or registries, critical sections) is used only
// after this test.
bool PassesPointerGuard(const void* pointer) noexcept;

// Body of an operation that a base class declares abstract: logs "Pure virtual function
// call!" and gives 0.
long PureVirtualCall() noexcept;
