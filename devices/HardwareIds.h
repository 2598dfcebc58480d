// Reading a device node's first hardware identifier, and matching it against the phone
// configurations: the vendor number, the product number and the product text.
#pragma once

#include <cstddef>
#include <string>

#include "devices/UsbConfiguration.h"
#include "platform/win32.h"

// Status words of devices recognised by hardware identifier: with a setup class (USB, Image
// or Net) and without one.
inline constexpr DWORD ScanStatusWithClass = 1;
inline constexpr DWORD ScanStatusWithoutClass = 2;

// The first text of a device property as it lies in a `size`-byte buffer, whatever the
// device tree left there: up to its first NUL, at most size - 1 characters.
std::string PropertyText(const char* buffer, std::size_t size);

// Exactly four characters 0-9, a-f, A-F read as a hexadecimal number, the first most
// significant; any other length or character gives 0.
WORD ParseHex4(const std::string& text) noexcept;

// What the identifier says: the four characters after its first "PID_" (fewer when it ends
// first; none without the marker), upper-cased, and their number; then the number of the
// four characters after the first "VID_" that comes before that cut. A missing marker
// leaves its number 0.
struct HardwareIdNumbers {
    WORD Vendor = 0;
    WORD Product = 0;
    std::string ProductText;
};
HardwareIdNumbers ReadHardwareId(const std::string& hardwareId);

// Whether `productText` is one of the product numbers listed in `list`: entries of four
// hexadecimal digits separated by commas, semicolons or spaces, compared without regard to
// case. A null or empty list admits nothing; a malformed entry is skipped.
bool ProductListAdmits(const WCHAR* list, const std::string& productText);

// The first configuration with this vendor number, if its range (both bounds excluded) or
// its product list admits the product; null otherwise. Later configurations of the same
// vendor are never consulted.
const USB_CONFIGURATION* MatchConfiguration(const ConfigurationList& configurations,
                                            const HardwareIdNumbers& numbers);
