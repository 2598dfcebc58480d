// Wide texts in the thread's ANSI code page, as the module, the support library and the host
// tool all hand them to narrow calls. Header-only, so that each library has it.
#pragma once

#include <string>

#include "platform/win32.h"

// The wide text converted with CP_ACP; null or empty gives the empty text. Throws
// std::bad_alloc when the copy cannot be made.
inline std::string WideToNarrow(const WCHAR* text) {
    if (text == nullptr || *text == 0) return std::string();
    const int length = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) return std::string();
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, -1, narrow.data(), length, nullptr, nullptr);
    narrow.resize(static_cast<std::size_t>(length - 1));
    return narrow;
}
