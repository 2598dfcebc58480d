// ParseInstanceId on arbitrary texts. Each input is copied into a buffer of exactly its size
// (plus the terminator the function expects), so a read past its end is caught by
// AddressSanitizer; the lower-case and upper-case spellings of one id must give one Key
// and one Identifier.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "devices/InstanceId.h"
#include "platform/win32.h"

namespace {

// A parent key the worked example's prefix leads to, so that the registry search runs.
void AddParentKey() {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                        "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_00AB\\5&ABC&0&2", 0,
                        nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return;
    }
    const char prefix[] = "6&1a2b3c4d&0";
    RegSetValueExA(key, "ParentIdPrefix", 0, REG_SZ, reinterpret_cast<const BYTE*>(prefix),
                   sizeof prefix);
    RegCloseKey(key);
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// An exact-size, NUL-terminated copy of the input, each character mapped.
std::unique_ptr<char[]> ExactCopy(const std::uint8_t* data, std::size_t size, char (*map)(char)) {
    std::unique_ptr<char[]> copy(new char[size + 1]);
    for (std::size_t i = 0; i < size; ++i) copy[i] = map(static_cast<char>(data[i]));
    copy[size] = '\0';
    return copy;
}

std::basic_string<WCHAR> TextOf(const UniqueBstr& text) {
    return text ? std::basic_string<WCHAR>(text.get(), SysStringLen(text.get()))
                : std::basic_string<WCHAR>();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    AddParentKey();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto lower = ExactCopy(data, size, AsciiLower);
    const auto upper = ExactCopy(data, size, AsciiUpper);

    DEVICE_DESCRIPTION lowerDescription, upperDescription;
    ParseInstanceId(lower.get(), lowerDescription, false);
    ParseInstanceId(upper.get(), upperDescription, false);
    if (lowerDescription.Key != upperDescription.Key) std::abort();

    const UniqueBstr lowerParent = ParseInstanceId(lower.get(), lowerDescription, true);
    const UniqueBstr upperParent = ParseInstanceId(upper.get(), upperDescription, true);
    if (static_cast<bool>(lowerParent) != static_cast<bool>(upperParent) ||
        TextOf(lowerParent) != TextOf(upperParent)) {
        std::abort();
    }
    return 0;
}
