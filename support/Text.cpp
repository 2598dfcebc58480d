#include "support/Text.h"

#include <new>
#include <vector>

std::string ToAnsi(LPCWSTR text) {
    if (!text) return std::string();
    const int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return std::string();
    std::vector<char> buffer(static_cast<std::size_t>(size));
    WideCharToMultiByte(CP_ACP, 0, text, -1, buffer.data(), size, nullptr, nullptr);
    return std::string(buffer.data(), buffer.size() - 1);
}

BSTR AnsiToBstr(const char* text, int length) {
    const int wide =
        length > 0 ? MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0) : 0;
    BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(wide));
    if (!result) throw std::bad_alloc();
    if (wide > 0) MultiByteToWideChar(CP_ACP, 0, text, length, result, wide);
    result[wide] = 0;
    return result;
}
