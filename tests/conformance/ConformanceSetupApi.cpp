// SetupAPI as far as the real API can show it without a phone: an interface class that no
// device has gives a valid, empty set; records are checked by their size field.
#include <gtest/gtest.h>

#include "platform/win32.h"

namespace {

constexpr DWORD Poison = 0xDEADBEEFu;
// An interface class that no device exposes.
constexpr GUID UnusedClass = {
    0x5A0C7E31, 0x92D4, 0x4B8E, {0xA1, 0x6F, 0x3C, 0x7B, 0x2E, 0x90, 0x44, 0xD1}};

TEST(ConformanceSetupApi, EmptyInterfaceSetEnumeratesNothing) {
    HDEVINFO set =
        SetupDiGetClassDevsA(&UnusedClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);

    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    SetLastError(Poison);
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &device));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));

    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof interfaceData;
    SetLastError(Poison);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &UnusedClass, 0, &interfaceData));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));

    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST(ConformanceSetupApi, WrongRecordSizeIsAnInvalidUserBuffer) {
    HDEVINFO set =
        SetupDiGetClassDevsA(&UnusedClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device + 4;
    SetLastError(Poison);
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &device));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));

    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof interfaceData - 4;
    SetLastError(Poison);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &UnusedClass, 0, &interfaceData));
    // Known difference: Wine reports ERROR_INVALID_PARAMETER here; Windows and our layer
    // ERROR_INVALID_USER_BUFFER, as for every other record.
    EXPECT_TRUE(GetLastError() == static_cast<DWORD>(ERROR_INVALID_USER_BUFFER) ||
                GetLastError() == static_cast<DWORD>(ERROR_INVALID_PARAMETER))
        << GetLastError();
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST(ConformanceSetupApi, RecordSizesAreThoseOf32BitWindows) {
    EXPECT_EQ(sizeof(SP_DEVINFO_DATA), 28u);
    EXPECT_EQ(sizeof(SP_DEVICE_INTERFACE_DATA), 28u);
    EXPECT_EQ(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A), 5u);
    EXPECT_EQ(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A), 32u);
}

TEST(ConformanceSetupApi, SetsFailAsDocumented) {
    SetLastError(Poison);
    EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    HDEVINFO set =
        SetupDiGetClassDevsA(&UnusedClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    SetLastError(Poison);
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
