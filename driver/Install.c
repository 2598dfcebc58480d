/* usbmmphone-install INF: installs the phone bus (a root node with the INF's driver) and waits
 * until its control device opens. Under Wine it first records the Wine version for the
 * driver's workarounds. Exit code 0 on success; the failing step and its error on stderr. */
#include <windows.h>
#include <newdev.h>
#include <setupapi.h>
#include <stdio.h>

#include "PhoneBusControl.h"

/* Records the Wine version, makes the root node, binds the driver to it and polls the control
   device as proof that the driver runs; a failed step ends the run through Fail. This identifier
   links node and driver, so it must equal the one main passes to the update call. It is a
   multi-string: the written \0 and the literal's own zero end it, and sizeof counts both. */
static const char HardwareId[] = "root\\usbmmphonebus\0";

/* Call it right after the failing step, before another call changes the last error. The 1 it
   returns serves as the exit code. */
static int Fail(const char* step) {
    fprintf(stderr, "usbmmphone-install: %s failed: error %lu\n", step, GetLastError());
    return 1;
}

/* Under Wine: the service's "WineVersion" parameter, which the driver reads when it starts. */
static int RecordWineVersion(void) {
    typedef const char*(__cdecl * VersionFunction)(void);
    VersionFunction version =
        (VersionFunction)(void*)GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version");
    HKEY key;
    LONG status;
    /* Windows has no such export: the value stays absent, which the driver takes as running on
       Windows. */
    if (version == NULL) return 0;
    status = RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                             "System\\CurrentControlSet\\Services\\usbmmphone\\Parameters", 0,
                             NULL, 0, KEY_SET_VALUE, NULL, &key, NULL);
    if (status != ERROR_SUCCESS) {
        /* Registry functions return their error instead of setting the last error, where Fail
           looks for it. */
        SetLastError((DWORD)status);
        return Fail("writing the Wine version");
    }
    status = RegSetValueExA(key, "WineVersion", 0, REG_SZ, (const BYTE*)version(),
                            (DWORD)strlen(version()) + 1);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        SetLastError((DWORD)status);
        return Fail("writing the Wine version");
    }
    return 0;
}

static int MakeRootNode(void) {
    SP_DEVINFO_DATA device = {sizeof(device), {0}, 0, 0};
    HDEVINFO set = SetupDiCreateDeviceInfoList(NULL, NULL);
    int result = 0;
    if (set == INVALID_HANDLE_VALUE) return Fail("SetupDiCreateDeviceInfoList");
    /* The full instance name is given, not generated, so a repeated run meets the same node
       instead of adding a second one, which the driver would refuse. */
    if (!SetupDiCreateDeviceInfoA(set, "root\\usbmmphonebus\\0000", &GUID_NULL, NULL, NULL, 0,
                                  &device)) {
        /* A node made by an earlier run. */
        if (GetLastError() != ERROR_DEVINST_ALREADY_EXISTS) result = Fail("SetupDiCreateDeviceInfo");
    } else if (!SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID,
                                                  (const BYTE*)HardwareId, sizeof(HardwareId))) {
        result = Fail("SPDRP_HARDWAREID");
    } else if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device)) {
        result = Fail("DIF_REGISTERDEVICE");
    }
    SetupDiDestroyDeviceInfoList(set);
    return result;
}

int main(int argc, char** argv) {
    char inf[MAX_PATH];
    BOOL reboot = FALSE;
    DWORD start = GetTickCount();
    int tries;
    if (argc != 2) {
        fprintf(stderr, "usage: usbmmphone-install INF\n");
        return 2;
    }
    if (GetFullPathNameA(argv[1], sizeof(inf), inf, NULL) == 0) return Fail("GetFullPathName");
    /* Both must precede the driver update: the driver reads the version once, in DriverEntry, and
       the update needs a node with the hardware identifier. */
    if (RecordWineVersion() != 0 || MakeRootNode() != 0) return 1;
    if (!UpdateDriverForPlugAndPlayDevicesA(NULL, "root\\usbmmphonebus", inf, INSTALLFLAG_FORCE,
                                            &reboot)) {
        return Fail("UpdateDriverForPlugAndPlayDevices");
    }
    /* 100 tries with 100 ms between them wait about 10 seconds for the driver to start. */
    for (tries = 0; tries < 100; ++tries) {
        HANDLE control = CreateFileA(PHONEBUS_CONTROL_PATH, GENERIC_READ | GENERIC_WRITE, 0, NULL,
                                     OPEN_EXISTING, 0, NULL);
        if (control != INVALID_HANDLE_VALUE) {
            CloseHandle(control);
            printf("phone bus installed in %lu ms\n", GetTickCount() - start);
            return 0;
        }
        Sleep(100);
    }
    return Fail("opening the control device");
}
