// The boundary of every exported operation of the library: nothing thrown leaves it.
#pragma once

#include <new>

#include "platform/win32.h"

// The body's result; E_OUTOFMEMORY when it ran out of memory, E_UNEXPECTED for anything else.
template <class Body>
HRESULT LibraryBoundary(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// A failed call's last error as an HRESULT; never a success, even when none was set.
inline HRESULT LastErrorResult() {
    const DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL;
}
