// VarBstrCmp under the user's locale. For ASCII text it follows the system's word sort:
// letters compare first without case, digits before letters, symbols before digits;
// the apostrophe, the hyphen and control characters count only when all else is equal;
// then lower case sorts before upper case.
#include <array>
#include <cstdint>
#include <vector>

#include "winapi/oleauto.h"

namespace {

// The order of the characters that carry a first-level weight (letters follow, case-folded).
constexpr char PrimaryOrder[] = " \t\n\v\f\r!\"#$%&()*,./:;?@[\\]^_`{|}~+<=>0123456789";

// Characters that carry only a late weight, in their order.
constexpr char SpecialOrder[] =
    "\x01\x02\x03\x04\x05\x06\x07\x08\x0E\x0F\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B"
    "\x1C\x1D\x1E\x1F\x7F'-";

struct AsciiWeights {
    std::array<std::uint16_t, 128> Primary{};  // 0: no first-level weight
    std::array<std::uint8_t, 128> Special{};   // weight when Primary is 0 (NUL is lowest)
};

constexpr AsciiWeights MakeWeights() {
    AsciiWeights weights;
    std::uint16_t next = 1;
    for (const char* c = PrimaryOrder; *c != '\0'; ++c) {
        weights.Primary[static_cast<unsigned char>(*c)] = next++;
    }
    for (char c = 'a'; c <= 'z'; ++c) {
        weights.Primary[static_cast<unsigned char>(c)] = next;
        weights.Primary[static_cast<unsigned char>(c - 'a' + 'A')] = next++;
    }
    std::uint8_t special = 1;
    for (const char* c = SpecialOrder; *c != '\0'; ++c) {
        weights.Special[static_cast<unsigned char>(*c)] = special++;
    }
    return weights;
}

constexpr AsciiWeights Weights = MakeWeights();

// Characters beyond ASCII sort after it, by code unit.
constexpr std::uint32_t BeyondAscii = 0x100;

struct SortKey {
    std::vector<std::uint32_t> Primary;
    std::vector<std::uint8_t> Case;      // per first-level character: 1 for upper case
    std::vector<std::uint32_t> Special;  // (earlier position sorts higher, weight)
};

SortKey MakeKey(const OLECHAR* text, std::size_t length) {
    SortKey key;
    for (std::size_t i = 0; i < length; ++i) {
        char16_t c = text[i];
        if (c >= 128) {
            key.Primary.push_back(BeyondAscii + c);
            key.Case.push_back(0);
        } else if (Weights.Primary[c] != 0) {
            key.Primary.push_back(Weights.Primary[c]);
            key.Case.push_back(c >= 'A' && c <= 'Z' ? 1 : 0);
        } else {
            auto position = static_cast<std::uint32_t>(0xFFFF - (key.Primary.size() & 0xFFFF));
            key.Special.push_back((position << 8) | Weights.Special[c]);
        }
    }
    return key;
}

template <class T>
int CompareLevel(const std::vector<T>& a, const std::vector<T>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int Compare(BSTR left, BSTR right, bool ignoreCase) {
    SortKey a = MakeKey(left, SysStringLen(left));
    SortKey b = MakeKey(right, SysStringLen(right));
    int order = CompareLevel(a.Primary, b.Primary);
    if (order == 0 && !ignoreCase) {
        order = CompareLevel(a.Case, b.Case);
    }
    if (order == 0) {
        order = CompareLevel(a.Special, b.Special);
    }
    return order;
}

}  // namespace

// The locale is taken as the user's; flags other than NORM_IGNORECASE are ignored.
HRESULT WINAPI VarBstrCmp(BSTR left, BSTR right, LCID locale, ULONG flags) {
    const UINT leftLength = SysStringLen(left);
    const UINT rightLength = SysStringLen(right);
    if (leftLength == 0 || rightLength == 0) {
        return leftLength == rightLength ? VARCMP_EQ : (leftLength == 0 ? VARCMP_LT : VARCMP_GT);
    }
    int order = Compare(left, right, (flags & NORM_IGNORECASE) != 0);
    return order < 0 ? VARCMP_LT : (order == 0 ? VARCMP_EQ : VARCMP_GT);
}
