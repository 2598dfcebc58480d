// The exported entry points and registration through the support library.
#include <gtest/gtest.h>

#include <string>

#include "module/Exports.h"
#include "module/Module.h"
#include "module/Owners.h"
#include "module/WideText.h"

namespace {

// Registry path of the module's registration record, as the support library keeps it.
std::string RegistrationPath() {
    UniqueBstr base(TavGetRegistryBase());
    return WideToNarrow(base.get()) + "Modules\\{9A34CBAD-3DAB-4439-9D6E-FE717F04C224}";
}

TEST(EntryPoints, ClassObjectActivationFailsForEveryClassId) {
    const GUID other = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
    for (const GUID& classId : {ModuleClassId, GUID_NULL, IID_IUnknown, other}) {
        void* out = reinterpret_cast<void*>(0x5555);
        EXPECT_EQ(DllGetClassObject(classId, IID_IUnknown, &out), E_FAIL);
        EXPECT_EQ(out, reinterpret_cast<void*>(0x5555));
    }
}

TEST(EntryPoints, CanAlwaysUnload) {
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(EntryPoints, RegisterWritesARecordTheLibraryReadsBack) {
    ASSERT_EQ(DllRegisterServer(), S_OK);
    TavRegistry key;
    UniqueBstr path(NarrowToBstr(RegistrationPath().c_str()));
    ASSERT_GE(key.Open(HKEY_LOCAL_MACHINE, path.get(), TAV_REG_MODE_READ), 0);
    UniqueBstr name;
    ASSERT_GE(key.GetString(WTEXT("Name"), name.put()), 0);
    EXPECT_EQ(WideToNarrow(name.get()), "USB cable");
    DWORD mediaType = 0;
    ASSERT_GE(key.GetValue(WTEXT("MediaType"), &mediaType), 0);
    EXPECT_EQ(mediaType, 3u);
    key.Close();

    EXPECT_EQ(DllUnregisterServer(), S_OK);
    TavRegistry gone;
    EXPECT_LT(gone.Open(HKEY_LOCAL_MACHINE, path.get(), TAV_REG_MODE_READ), 0);
}

TEST(EntryPoints, UnregisterSucceedsWhenNothingIsRegistered) {
    EXPECT_EQ(DllUnregisterServer(), S_OK);
    EXPECT_EQ(DllUnregisterServer(), S_OK);
}

TEST(EntryPoints, AttachFilledTheLogContext) {
    ASSERT_NE(ModuleInfo.ModuleName, nullptr);
    EXPECT_EQ(WideToNarrow(ModuleInfo.ModuleName), "TavUSBMM");
    EXPECT_NE(ModuleInstance, nullptr);
}

}  // namespace
