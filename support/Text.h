// Narrow texts in the ANSI code page and wide texts, converted with CP_ACP. Allocation
// failures throw std::bad_alloc, which the library's boundaries catch.
#pragma once

#include <string>

#include "platform/win32.h"

// The wide text in the ANSI code page; null gives the empty text.
std::string ToAnsi(LPCWSTR text);
// A new BSTR holding the `length` bytes of ANSI text at `text`.
BSTR AnsiToBstr(const char* text, int length);
