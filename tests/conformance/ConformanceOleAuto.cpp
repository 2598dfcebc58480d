// OLE automation semantics the module relies on: BSTR layout and lengths, VarBstrCmp under
// the user's default locale, task memory and GUIDs.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/win32.h"

namespace {

struct BstrFree {
    void operator()(OLECHAR* text) const { SysFreeString(text); }
};
using ScopedBstr = std::unique_ptr<OLECHAR, BstrFree>;

TEST(OleAutoBstr, CarriesItsByteLengthBeforeTheText) {
    ScopedBstr text(SysAllocString(WTEXT("phone")));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text.get()), 5u);
    EXPECT_EQ(SysStringByteLen(text.get()), 10u);
    DWORD prefix = 0;
    std::memcpy(&prefix, reinterpret_cast<const char*>(text.get()) - sizeof prefix, sizeof prefix);
    EXPECT_EQ(prefix, 10u);
    EXPECT_EQ(text.get()[5], 0);
}

TEST(OleAutoBstr, CountedTextsKeepEmbeddedNulsAndAreTerminated) {
    const OLECHAR source[] = {'a', 0, 'b', 'c'};
    ScopedBstr text(SysAllocStringLen(source, 3));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text.get()), 3u);
    EXPECT_EQ(text.get()[1], 0);
    EXPECT_EQ(text.get()[2], 'b');
    EXPECT_EQ(text.get()[3], 0);
}

TEST(OleAutoBstr, NullAndEmpty) {
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
    ScopedBstr empty(SysAllocString(WTEXT("")));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty.get()), 0u);
    ScopedBstr reserved(SysAllocStringLen(nullptr, 4));
    ASSERT_NE(reserved, nullptr);
    EXPECT_EQ(SysStringLen(reserved.get()), 4u);
    EXPECT_EQ(reserved.get()[4], 0);
}

// Locale comparison with no flags: letters first compare without case, then lower case
// sorts before upper case; hyphen and apostrophe weigh only when all else is equal.
TEST(OleAutoVarBstrCmp, OrdersLikeTheUserLocale) {
    struct Case {
        const OLECHAR* Left;
        const OLECHAR* Right;
        HRESULT Plain;
        HRESULT IgnoreCase;
    };
    const Case cases[] = {
        {WTEXT("OBEX"), WTEXT("OBEX"), VARCMP_EQ, VARCMP_EQ},
        {WTEXT("OBEX"), WTEXT("obex"), VARCMP_GT, VARCMP_EQ},
        {WTEXT("a"), WTEXT("B"), VARCMP_LT, VARCMP_LT},
        {WTEXT("b"), WTEXT("A"), VARCMP_GT, VARCMP_GT},
        {WTEXT("a"), WTEXT("A"), VARCMP_LT, VARCMP_EQ},
        {WTEXT("Ab"), WTEXT("aB"), VARCMP_GT, VARCMP_EQ},
        {WTEXT("abc"), WTEXT("ab"), VARCMP_GT, VARCMP_GT},
        {WTEXT("a1"), WTEXT("aa"), VARCMP_LT, VARCMP_LT},
        {WTEXT("a_"), WTEXT("a1"), VARCMP_LT, VARCMP_LT},
        {WTEXT("a b"), WTEXT("ab"), VARCMP_LT, VARCMP_LT},
        {WTEXT("co-op"), WTEXT("coop"), VARCMP_GT, VARCMP_GT},
        {WTEXT("co-op"), WTEXT("cop"), VARCMP_LT, VARCMP_LT},
        {WTEXT("a-b"), WTEXT("a'b"), VARCMP_GT, VARCMP_GT},
        {WTEXT("ab-"), WTEXT("a-b"), VARCMP_LT, VARCMP_LT},
        {WTEXT("-a"), WTEXT("A"), VARCMP_LT, VARCMP_GT},
        {WTEXT("SYNCML-SYNC"), WTEXT("SYNCML-DM"), VARCMP_GT, VARCMP_GT},
    };
    for (const Case& c : cases) {
        ScopedBstr left(SysAllocString(c.Left));
        ScopedBstr right(SysAllocString(c.Right));
        SetLastError(0xDEADBEEFu);
        EXPECT_EQ(VarBstrCmp(left.get(), right.get(), LOCALE_USER_DEFAULT, 0), c.Plain);
        EXPECT_EQ(VarBstrCmp(left.get(), right.get(), LOCALE_USER_DEFAULT, NORM_IGNORECASE),
                  c.IgnoreCase);
        EXPECT_EQ(GetLastError(), 0xDEADBEEFu);
    }
}

TEST(OleAutoVarBstrCmp, NullIsTheEmptyText) {
    ScopedBstr empty(SysAllocString(WTEXT("")));
    ScopedBstr text(SysAllocString(WTEXT("x")));
    EXPECT_EQ(VarBstrCmp(nullptr, nullptr, LOCALE_USER_DEFAULT, 0), VARCMP_EQ);
    EXPECT_EQ(VarBstrCmp(nullptr, empty.get(), LOCALE_USER_DEFAULT, 0), VARCMP_EQ);
    EXPECT_EQ(VarBstrCmp(empty.get(), nullptr, LOCALE_USER_DEFAULT, 0), VARCMP_EQ);
    EXPECT_EQ(VarBstrCmp(nullptr, text.get(), LOCALE_USER_DEFAULT, 0), VARCMP_LT);
    EXPECT_EQ(VarBstrCmp(text.get(), nullptr, LOCALE_USER_DEFAULT, 0), VARCMP_GT);
}

TEST(OleAutoTaskMemory, ZeroBytesIsAValidBlockAndNullFreesNothing) {
    void* first = CoTaskMemAlloc(0);
    void* second = CoTaskMemAlloc(0);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(first, second);
    CoTaskMemFree(first);
    CoTaskMemFree(second);
    CoTaskMemFree(nullptr);
    auto* block = static_cast<unsigned char*>(CoTaskMemAlloc(64));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xA5, 64);
    CoTaskMemFree(block);
}

TEST(OleAutoGuid, ComparesAllFieldsAndKnowsTheBasicIds) {
    const GUID unknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    GUID other = unknown;
    other.Data4[7] = 0x47;
    EXPECT_TRUE(IsEqualGUID(unknown, IID_IUnknown));
    EXPECT_FALSE(IsEqualGUID(other, IID_IUnknown));
    EXPECT_TRUE(unknown == IID_IUnknown);
    EXPECT_TRUE(other != IID_IUnknown);
    const GUID zero = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
    EXPECT_TRUE(IsEqualGUID(zero, GUID_NULL));
    EXPECT_FALSE(IsEqualGUID(unknown, GUID_NULL));
}

}  // namespace
