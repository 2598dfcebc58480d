#include "support/Text.h"

#include <new>

BSTR AnsiToBstr(const char* text, int length) {
    const int wide =
        length > 0 ? MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0) : 0;
    BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(wide));
    if (!result) throw std::bad_alloc();
    if (wide > 0) MultiByteToWideChar(CP_ACP, 0, text, length, result, wide);
    result[wide] = 0;
    return result;
}
