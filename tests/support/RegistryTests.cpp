#include <algorithm>
#include <vector>

#include "SupportTest.h"

namespace {

const HRESULT NotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
const HRESULT WrongType = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

class TavRegistryTest : public RegistryFixture {
protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        const DWORD number = 7;
        const char text[] = "seven";
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(Key.get(), "Number", 0, REG_DWORD,
                                                reinterpret_cast<const BYTE*>(&number),
                                                sizeof number));
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(Key.get(), "Text", 0, REG_SZ,
                                                reinterpret_cast<const BYTE*>(text), sizeof text));
    }
};

TEST_F(TavRegistryTest, ReadsNumbersAndTextsWithAndWithoutTrailingSeparator) {
    for (const WCHAR* path : {WTEXT(SUPPORT_TEST_KEY), WTEXT(SUPPORT_TEST_KEY "\\")}) {
        TavRegistry key;
        ASSERT_EQ(S_OK, key.Open(HKEY_LOCAL_MACHINE, path, TAV_REG_MODE_READ));
        DWORD number = 0;
        EXPECT_EQ(S_OK, key.GetValue(WTEXT("Number"), &number));
        EXPECT_EQ(7u, number);
        UniqueBstr text;
        EXPECT_EQ(S_OK, key.GetString(WTEXT("text"), text.put()));
        EXPECT_EQ("seven", Narrow(text.get()));
        EXPECT_EQ(5u, SysStringLen(text.get()));
    }
}

TEST_F(TavRegistryTest, WriteModeCreatesTheKeyAndStoresValues) {
    {
        TavRegistry key;
        ASSERT_EQ(S_OK, key.Open(HKEY_LOCAL_MACHINE, WTEXT(SUPPORT_TEST_KEY "\\New\\Deeper"),
                                 TAV_REG_MODE_WRITE));
        EXPECT_EQ(S_OK, key.SetValue(WTEXT("A"), 0xFFFFFFFFu));
        EXPECT_EQ(S_OK, key.SetString(WTEXT("B"), WTEXT("USB cable")));
        EXPECT_EQ(S_OK, key.SetString(WTEXT("Empty"), WTEXT("")));
    }
    TavRegistry key;
    ASSERT_EQ(S_OK, key.Open(HKEY_LOCAL_MACHINE, WTEXT(SUPPORT_TEST_KEY "\\New\\Deeper"),
                             TAV_REG_MODE_READ));
    DWORD a = 0;
    EXPECT_EQ(S_OK, key.GetValue(WTEXT("A"), &a));
    EXPECT_EQ(0xFFFFFFFFu, a);
    UniqueBstr b;
    EXPECT_EQ(S_OK, key.GetString(WTEXT("B"), b.put()));
    EXPECT_EQ("USB cable", Narrow(b.get()));
    UniqueBstr empty;
    EXPECT_EQ(S_OK, key.GetString(WTEXT("Empty"), empty.put()));
    ASSERT_NE(nullptr, empty.get());
    EXPECT_EQ(0u, SysStringLen(empty.get()));
}

// Failures leave the outputs as they were.
TEST_F(TavRegistryTest, FailuresReportTheRegistryErrorAndLeaveOutputsAlone) {
    TavRegistry missing;
    EXPECT_EQ(NotFound, missing.Open(HKEY_LOCAL_MACHINE, WTEXT(SUPPORT_TEST_KEY "\\Missing"),
                                     TAV_REG_MODE_READ));
    DWORD number = 42;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE), missing.GetValue(WTEXT("Number"), &number));
    EXPECT_EQ(E_INVALIDARG, missing.Open(HKEY_LOCAL_MACHINE, WTEXT(SUPPORT_TEST_KEY), 5));
    EXPECT_EQ(E_INVALIDARG, missing.Open(HKEY_LOCAL_MACHINE, nullptr, TAV_REG_MODE_READ));
    // Separators alone name no key, not the root itself.
    for (const WCHAR* separators : {WTEXT("\\"), WTEXT("\\\\\\")}) {
        EXPECT_EQ(E_INVALIDARG, missing.Open(HKEY_LOCAL_MACHINE, separators, TAV_REG_MODE_READ));
        EXPECT_EQ(E_INVALIDARG, missing.Open(HKEY_LOCAL_MACHINE, separators, TAV_REG_MODE_WRITE));
    }

    TavRegistry key;
    ASSERT_EQ(S_OK, key.Open(HKEY_LOCAL_MACHINE, WTEXT(SUPPORT_TEST_KEY), TAV_REG_MODE_READ));
    struct Case {
        const WCHAR* name;
        HRESULT number;
        HRESULT text;
    };
    for (const Case& c : {Case{WTEXT("Nothing"), NotFound, NotFound},
                          Case{WTEXT("Text"), WrongType, S_OK},
                          Case{WTEXT("Number"), S_OK, WrongType}}) {
        SCOPED_TRACE(Narrow(c.name));
        DWORD value = 42;
        EXPECT_EQ(c.number, key.GetValue(c.name, &value));
        if (FAILED(c.number)) {
            EXPECT_EQ(42u, value);
        }
        BSTR text = nullptr;
        EXPECT_EQ(c.text, key.GetString(c.name, &text));
        if (FAILED(c.text)) {
            EXPECT_EQ(nullptr, text);
        }
        SysFreeString(text);
    }
}

TEST_F(TavRegistryTest, EnumeratesSubkeysInRegistryOrderInOneBlock) {
    for (const char* name : {"Gamma", "alpha", "Beta", "delta-4"}) CreateSubkey(name);
    std::vector<std::string> expected;
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD length = sizeof name;
        if (RegEnumKeyExA(Key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        expected.emplace_back(name, length);
    }
    ASSERT_EQ(4u, expected.size());

    TavRegistry key;
    ASSERT_EQ(S_OK, key.Open(HKEY_LOCAL_MACHINE, WTEXT(SUPPORT_TEST_KEY), TAV_REG_MODE_READ));
    DWORD count = 0;
    TAV_REG_VALUE* values = nullptr;
    ASSERT_EQ(S_OK, key.EnumerateKeys(&count, &values));
    ASSERT_EQ(expected.size(), count);
    for (DWORD i = 0; i < count; ++i) {
        EXPECT_EQ(expected[i], Narrow(values[i].Name));
        EXPECT_EQ(expected[i].size(), values[i].NameLength);
        // The names live in the same block, right after the array.
        const auto* begin = reinterpret_cast<const char*>(values);
        const auto* name = reinterpret_cast<const char*>(values[i].Name);
        EXPECT_GE(name, begin + count * sizeof(TAV_REG_VALUE));
    }
    CoTaskMemFree(values);  // the only release; a leak checker sees anything else
}

#ifndef _WIN32
// Windows refuses such a name when the key is made; the simulated registry takes it, as a
// replayed snapshot may bring one. Only that key is left out.
TEST_F(TavRegistryTest, EnumerationSkipsAKeyWhoseNameIsTooLong) {
    const std::string tooLong(300, 'k');
    for (const char* name : {"Alpha", tooLong.c_str(), "Omega"}) CreateSubkey(name);
    TavRegistry key;
    ASSERT_EQ(S_OK, key.Open(HKEY_LOCAL_MACHINE, WTEXT(SUPPORT_TEST_KEY), TAV_REG_MODE_READ));
    DWORD count = 0;
    TAV_REG_VALUE* values = nullptr;
    ASSERT_EQ(S_OK, key.EnumerateKeys(&count, &values));
    ASSERT_EQ(2u, count);
    std::vector<std::string> names;
    for (DWORD i = 0; i < count; ++i) names.push_back(Narrow(values[i].Name));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Omega"}));
    CoTaskMemFree(values);
}
#endif

TEST_F(TavRegistryTest, EnumeratingAKeyWithoutSubkeysGivesNoArray) {
    TavRegistry key;
    ASSERT_EQ(S_OK, key.Open(HKEY_LOCAL_MACHINE, WTEXT(SUPPORT_TEST_KEY), TAV_REG_MODE_READ));
    DWORD count = 5;
    TAV_REG_VALUE* values = reinterpret_cast<TAV_REG_VALUE*>(&count);
    ASSERT_EQ(S_OK, key.EnumerateKeys(&count, &values));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(nullptr, values);
}

}  // namespace
