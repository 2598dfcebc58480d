// Narrow (ANSI code page) and wide (BSTR) texts. Allocation failures throw the HRESULT
// E_OUTOFMEMORY.
#pragma once

#include <string>

#include "module/Owners.h"
#include "platform/AnsiText.h"  // WideToNarrow
#include "platform/win32.h"

// A new BSTR holding `text` converted with the thread's ANSI code page.
BSTR NarrowToBstr(const char* text);
// A new BSTR copy of `text` up to its first NUL; null stays null.
BSTR CopyBstr(const WCHAR* text);
// A new BSTR of `length` characters from `text`.
BSTR CopyBstrLength(const WCHAR* text, UINT length);
// Length of a NUL-terminated wide text (0 for null).
UINT WideLength(const WCHAR* text);
