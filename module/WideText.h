// Narrow (ANSI code page) and wide (BSTR) texts. Allocation failures throw the HRESULT
// E_OUTOFMEMORY.
#pragma once

#include <string>

#include "module/Owners.h"
#include "platform/win32.h"

// A new BSTR holding `text` converted with the thread's ANSI code page.
BSTR NarrowToBstr(const char* text);
// A new BSTR copy of `text` up to its first NUL; null stays null.
BSTR CopyBstr(const WCHAR* text);
// A new BSTR of `length` characters from `text`.
BSTR CopyBstrLength(const WCHAR* text, UINT length);
// The wide text converted to the ANSI code page; null gives the empty text.
std::string WideToNarrow(const WCHAR* text);
// Length of a NUL-terminated wide text (0 for null).
UINT WideLength(const WCHAR* text);
