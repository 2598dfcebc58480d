#include "devices/InstanceId.h"

#include <string>
#include <string_view>

#include "module/Failure.h"
#include "module/WideText.h"
#include "platform/TavTools.h"
#include "platform/win32.h"

namespace {

constexpr std::size_t WorkBufferSize = 255;  // ids longer than 254 characters are cut
constexpr std::size_t KeyLength = 18;        // VID_xxxx&PID_xxxx&
constexpr std::size_t VendorProductLength = 17;
constexpr std::size_t InterfaceSkip = 7;  // from "IF_" to the part that joins the Key
constexpr std::size_t InterfaceLength = 11;
constexpr std::size_t MinimumPrefixLength = 2;
constexpr DWORD SubkeyNameSize = 256;
constexpr DWORD MaximumSubkeys = 10000;
constexpr char EnumUsbPath[] = "SYSTEM\\CurrentControlSet\\Enum\\USB\\";

// The id, cut to the work buffer and upper-cased in it.
std::string_view UpperCaseCopy(const char* id, char (&buffer)[WorkBufferSize]) {
    std::size_t length = 0;
    if (id != nullptr) {
        while (length < WorkBufferSize - 1 && id[length] != '\0') {
            buffer[length] = id[length];
            ++length;
        }
    }
    buffer[length] = '\0';
    _strupr(buffer);
    return std::string_view(buffer, length);
}

constexpr std::string_view PathStart = "\\\\?\\";

// An interface device path (\\?\usb#vid_..&pid_..#instance#{class}) spelt as its node's
// instance id (USB\VID_..&PID_..\INSTANCE), so that the character after the product
// number is the same in both spellings; any other text as it is.
std::string IdSpelling(std::string_view upper) {
    if (upper.substr(0, PathStart.size()) != PathStart) return std::string(upper);
    std::string_view rest = upper.substr(PathStart.size());
    const std::size_t classPart = rest.rfind("#{");
    if (classPart != std::string_view::npos) rest = rest.substr(0, classPart);
    std::string id(rest);
    for (char& c : id) {
        if (c == '#') c = '\\';
    }
    return id;
}

std::string KeyOf(std::string_view upper) {
    const std::size_t vendor = upper.find("VID_");
    if (vendor == std::string_view::npos) return std::string();
    std::string key(upper.substr(vendor, KeyLength));
    if (key.size() < KeyLength) return key;
    const std::size_t interfacePart = upper.find("IF_");
    if (interfacePart != std::string_view::npos && interfacePart + InterfaceSkip <= upper.size()) {
        key.append(upper.substr(interfacePart + InterfaceSkip, InterfaceLength));
    }
    return key;
}

// Whether the registry key at `path` holds a "ParentIdPrefix" equal, once upper-cased, to
// `prefix`.
bool HoldsParentPrefix(const std::string& path, BSTR prefix) {
    TavRegistry registry;
    const UniqueBstr widePath(NarrowToBstr(path.c_str()));
    if (FAILED(registry.Open(HKEY_LOCAL_MACHINE, widePath.get(), TAV_REG_MODE_READ))) return false;
    UniqueBstr value;
    if (FAILED(registry.GetString(WTEXT("ParentIdPrefix"), value.put()))) return false;
    // Wide texts are upper-cased through the ANSI code page.
    std::string narrow = WideToNarrow(value.get());
    _strupr(narrow.data());
    const UniqueBstr upperValue(NarrowToBstr(narrow.c_str()));
    return VarBstrCmp(upperValue.get(), prefix, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
}

UniqueBstr ParentIdentifierOf(std::string_view upper) {
    const std::size_t vendor = upper.find("VID_");
    if (vendor == std::string_view::npos) return UniqueBstr();
    const std::string vendorProduct(upper.substr(vendor, VendorProductLength));

    const std::size_t slash = upper.rfind('\\');
    const std::size_t ampersand = upper.rfind('&');
    if (slash == std::string_view::npos || ampersand == std::string_view::npos ||
        ampersand < slash + 1 + MinimumPrefixLength) {
        return UniqueBstr();
    }
    const std::string prefix(upper.substr(slash + 1, ampersand - slash - 1));
    const UniqueBstr widePrefix(NarrowToBstr(prefix.c_str()));

    const std::string path = EnumUsbPath + vendorProduct;
    UniqueRegKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) {
        return UniqueBstr();
    }
    for (DWORD index = 0; index < MaximumSubkeys; ++index) {
        char name[SubkeyNameSize] = {};
        DWORD nameLength = SubkeyNameSize;
        if (RegEnumKeyExA(key.get(), index, name, &nameLength, nullptr, nullptr, nullptr,
                          nullptr) != ERROR_SUCCESS) {
            break;
        }
        const std::string subkey(name, nameLength < SubkeyNameSize ? nameLength : SubkeyNameSize - 1);
        if (HoldsParentPrefix(path + "\\" + subkey, widePrefix.get())) {
            return UniqueBstr(NarrowToBstr(("0\\" + vendorProduct + "\\" + subkey).c_str()));
        }
    }
    return UniqueBstr();
}

}  // namespace

UniqueBstr ParseInstanceId(const char* id, DEVICE_DESCRIPTION& description, bool parent) noexcept {
    UniqueBstr identifier;
    SwallowingBoundary([&] {
        char buffer[WorkBufferSize];
        const std::string upper = IdSpelling(UpperCaseCopy(id, buffer));
        if (parent) {
            identifier = ParentIdentifierOf(upper);
        } else {
            description.Key = KeyOf(upper);
        }
    });
    return identifier;
}
