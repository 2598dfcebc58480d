#include "module/WideText.h"

#include "module/Failure.h"

UINT WideLength(const WCHAR* text) {
    UINT length = 0;
    if (text != nullptr) {
        while (text[length] != 0) ++length;
    }
    return length;
}

BSTR CopyBstrLength(const WCHAR* text, UINT length) {
    BSTR copy = SysAllocStringLen(text, length);
    if (copy == nullptr) ThrowResult(E_OUTOFMEMORY);
    return copy;
}

BSTR CopyBstr(const WCHAR* text) {
    if (text == nullptr) return nullptr;
    return CopyBstrLength(text, WideLength(text));
}

BSTR NarrowToBstr(const char* text) {
    if (text == nullptr) text = "";
    const int length = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (length <= 0) ThrowResult(E_OUTOFMEMORY);
    UniqueBstr wide(SysAllocStringLen(nullptr, static_cast<UINT>(length - 1)));
    if (!wide) ThrowResult(E_OUTOFMEMORY);
    MultiByteToWideChar(CP_ACP, 0, text, -1, wide.get(), length);
    return wide.release();
}


