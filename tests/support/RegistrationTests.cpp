#include "SupportTest.h"

namespace {

// A class id of the tests' own, so a real registration on the machine is never touched.
const GUID TestClassId = {0x0E1F2A3B, 0x4C5D, 0x6E7F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}};
#define TEST_CLASS_TEXT "{0E1F2A3B-4C5D-6E7F-8091-A2B3C4D5E6F7}"

std::basic_string<WCHAR> Base() {
    const UniqueBstr base(TavGetRegistryBase());
    return base.get();
}

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override { TavUnregister(0, TestClassId); }
    void TearDown() override { TavUnregister(0, TestClassId); }
};

TEST(RegistryBase, IsAPathUnderTheSoftwareKeyEndingWithASeparator) {
    const std::string base = Narrow(Base().c_str());
    EXPECT_EQ("SOFTWARE\\Tav\\Connectivity\\", base);
}

TEST_F(RegistrationTest, RecordRoundTrip) {
    const UniqueBstr name(SysAllocString(WTEXT("USB cable")));
    TAV_MODULE_INFO info{};
    info.ClassId = TestClassId;
    info.ModuleName = name.get();
    info.MediaType = 3;
    ASSERT_EQ(S_OK, TavRegister(0, info));

    // The record is filed under its class id.
    TavRegistry modules;
    ASSERT_EQ(S_OK, modules.Open(HKEY_LOCAL_MACHINE, (Base() + WTEXT("Modules\\")).c_str(),
                                 TAV_REG_MODE_READ));
    DWORD count = 0;
    TAV_REG_VALUE* values = nullptr;
    ASSERT_EQ(S_OK, modules.EnumerateKeys(&count, &values));
    bool found = false;
    for (DWORD i = 0; i < count; ++i) found |= Narrow(values[i].Name) == TEST_CLASS_TEXT;
    CoTaskMemFree(values);
    EXPECT_TRUE(found);

    TavRegistry record;
    ASSERT_EQ(S_OK, record.Open(HKEY_LOCAL_MACHINE,
                                (Base() + WTEXT("Modules\\" TEST_CLASS_TEXT)).c_str(),
                                TAV_REG_MODE_READ));
    UniqueBstr stored;
    EXPECT_EQ(S_OK, record.GetString(WTEXT("Name"), stored.put()));
    EXPECT_EQ("USB cable", Narrow(stored.get()));
    DWORD mediaType = 0;
    EXPECT_EQ(S_OK, record.GetValue(WTEXT("MediaType"), &mediaType));
    EXPECT_EQ(3u, mediaType);
    record.Close();

    EXPECT_EQ(S_OK, TavUnregister(0, TestClassId));
    EXPECT_EQ(S_FALSE, TavUnregister(0, TestClassId));  // nothing left: not an error
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              record.Open(HKEY_LOCAL_MACHINE,
                          (Base() + WTEXT("Modules\\" TEST_CLASS_TEXT)).c_str(),
                          TAV_REG_MODE_READ));
}

TEST_F(RegistrationTest, RejectsReservedArgumentAndMissingNameWithoutWriting) {
    const UniqueBstr name(SysAllocString(WTEXT("USB cable")));
    TAV_MODULE_INFO info{};
    info.ClassId = TestClassId;
    info.ModuleName = name.get();
    EXPECT_EQ(E_INVALIDARG, TavRegister(1, info));
    info.ModuleName = nullptr;
    EXPECT_EQ(E_INVALIDARG, TavRegister(0, info));
    EXPECT_EQ(E_INVALIDARG, TavUnregister(1, TestClassId));
    EXPECT_EQ(S_FALSE, TavUnregister(0, TestClassId));
}

}  // namespace
