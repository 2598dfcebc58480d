// Narrow texts in the ANSI code page and wide texts, converted with CP_ACP. Allocation
// failures throw std::bad_alloc, which the library's boundaries catch.
#pragma once

#include <string>

#include "platform/AnsiText.h"  // WideToNarrow
#include "platform/win32.h"

// A new BSTR holding the `length` bytes of ANSI text at `text`.
BSTR AnsiToBstr(const char* text, int length);
