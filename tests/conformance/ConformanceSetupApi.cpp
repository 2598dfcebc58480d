// SetupAPI as far as the real API can show it without a phone: an interface class that no
// device has gives a valid, empty set; records are checked by their size field.
#include <gtest/gtest.h>

#include "platform/win32.h"

namespace {

constexpr DWORD Poison = 0xDEADBEEFu;
// An interface class that no device exposes.
constexpr GUID UnusedClass = {0x5A0C7E31, 0x92D4, 0x4B8E, {0xA1, 0x6F, 0x3C, 0x7B, 0x2E, 0x90, 0x44, 0xD1}};

TEST(ConformanceSetupApi, EmptyInterfaceSetEnumeratesNothing) {
    HDEVINFO set = SetupDiGetClassDevsA(&UnusedClass, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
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
    HDEVINFO set = SetupDiGetClassDevsA(&UnusedClass, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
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
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST(ConformanceSetupApi, RecordSizesAreThoseOf32BitWindows) {
    EXPECT_EQ(sizeof(SP_DEVINFO_DATA), 28u);
    EXPECT_EQ(sizeof(SP_DEVICE_INTERFACE_DATA), 28u);
    EXPECT_EQ(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A), 5u);
    EXPECT_EQ(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A), 32u);
}

TEST(ConformanceSetupApi, ProbeLastErrors) {
    HDEVINFO set = SetupDiGetClassDevsA(&UnusedClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SetupDiDestroyDeviceInfoList(set);
    SetLastError(Poison);
    BOOL again = SetupDiDestroyDeviceInfoList(set);
    printf("destroy again %d %lu\n", again, (unsigned long)GetLastError());
    SetLastError(Poison);
    set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT);
    printf("null class %p %lu\n", set, (unsigned long)GetLastError());
    SetLastError(Poison);
    set = SetupDiGetClassDevsA(&UnusedClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    printf("success le %lu\n", (unsigned long)GetLastError());
    SetupDiDestroyDeviceInfoList(set);
    SetLastError(Poison);
    HDEVINFO all = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(all, i, &device); ++i) {
        char id[256] = {};
        DWORD req = 0;
        SetLastError(Poison);
        BOOL ok = SetupDiGetDeviceInstanceIdA(all, &device, id, sizeof id, &req);
        printf("dev %lu %s req %lu le %lu\n", (unsigned long)i, id, (unsigned long)req, (unsigned long)GetLastError());
        SetLastError(Poison);
        ok = SetupDiGetDeviceInstanceIdA(all, &device, nullptr, 0, &req);
        printf("  size query %d req %lu le %lu\n", ok, (unsigned long)req, (unsigned long)GetLastError());
        BYTE buf[256];
        DWORD type = 0;
        SetLastError(Poison);
        ok = SetupDiGetDeviceRegistryPropertyA(all, &device, SPDRP_LOCATION_INFORMATION, &type, buf, sizeof buf, &req);
        printf("  location %d le %lu\n", ok, (unsigned long)GetLastError());
        SetLastError(Poison);
        ok = SetupDiGetDeviceRegistryPropertyA(all, &device, SPDRP_HARDWAREID, &type, nullptr, 0, &req);
        printf("  hwid size %d req %lu le %lu\n", ok, (unsigned long)req, (unsigned long)GetLastError());
        if (i > 3) break;
    }
    SetupDiDestroyDeviceInfoList(all);
#ifdef _WIN32
    HANDLE server = CreateNamedPipeA("\\\\.\\pipe\\probe1", PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 1, 4096, 4096, 0, nullptr);
    SetLastError(Poison);
    HANDLE client = CreateFileA("\\\\.\\pipe\\probe1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    printf("createfile %p le %lu\n", client, (unsigned long)GetLastError());
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char b[4];
    DWORD n;
    ReadFile(client, b, 4, &n, &ov);
    SetLastError(Poison);
    CloseHandle(client);
    printf("close pending: wait %lu internal %lx\n", (unsigned long)WaitForSingleObject(ov.hEvent, 1000), (unsigned long)ov.Internal);
    SetLastError(Poison);
    BOOL r = GetOverlappedResult(client, &ov, &n, FALSE);
    printf("gor after close %d le %lu\n", r, (unsigned long)GetLastError());
    SetLastError(Poison);
    HWND w = CreateWindowExA(0, "STATIC", "x", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    printf("defwndproc devicechange %ld\n", (long)DefWindowProcA(w, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0));
    DEV_BROADCAST_HDR bad{sizeof bad, DBT_DEVTYP_OEM, 0};
    SetLastError(Poison);
    HDEVNOTIFY h = RegisterDeviceNotificationA(w, &bad, 0);
    printf("bad filter %p le %lu\n", h, (unsigned long)GetLastError());
    SetLastError(Poison);
    h = RegisterDeviceNotificationA(w, nullptr, 0);
    printf("null filter %p le %lu\n", h, (unsigned long)GetLastError());
    SetLastError(Poison);
    BOOL u = UnregisterDeviceNotification((HDEVNOTIFY)0x1234);
    printf("unreg bad %d le %lu\n", u, (unsigned long)GetLastError());
    DestroyWindow(w);
    CloseHandle(server);
#endif
}

}  // namespace
