/* Where Wine's kernel emulation differs from Windows, in one place. The installer writes the
 * Wine version into the service's Parameters key ("WineVersion"); on Windows the value is
 * absent and none of this applies. Each difference below was seen with Wine 8.0.
 *
 * Met with a switch:
 * - SetupDiGetClassDevs with DIGCF_PRESENT | DIGCF_DEVICEINTERFACE keeps listing an interface
 *   that was disabled. Removing the "DeviceInstance" value of the interface's key hides it
 *   (HideDisabledInterfaces). It is removed when the phone is unplugged and again on each side
 *   of the disabling: a device-set walk that was under way when it went wrote it back, and
 *   the phone stayed listed.
 * - IRP_MN_QUERY_DEVICE_TEXT is never sent, so SPDRP_LOCATION_INFORMATION stays unset: the
 *   driver writes the node's "LocationInformation" value itself once it starts
 *   (WriteLocationValue).
 *
 * Met by the design, the same on both systems:
 * - An interface registered with a reference string is never enabled: each child node carries
 *   exactly one interface, registered without one.
 * - No IRP_MJ_CLEANUP is sent, and IRP_MJ_CLOSE comes while requests of the file are still
 *   pending: CLOSE ends them too (Child.c).
 * - Event handles in control requests belong to the calling process; dispatch runs in the
 *   caller's context there as on Windows, so they are duplicated from it (Child.c).
 * - The device object of a removed child is kept until its last file closes (Child.c), so
 *   that the later requests and the close of a file the module still holds reach a live
 *   device object; until then they fail as those of an unplugged phone, as on Windows.
 * - IoForwardIrpSynchronously is not implemented: the bus forwards with its own completion
 *   routine (Bus.c).
 * - PnP requests come on a device enumeration thread of Wine's, other requests on the dispatch
 *   thread, and a KMUTEX that one of them waits for while the other holds it is never handed
 *   over: the driver has no mutex, only a spin lock around short changes (README.md).
 * - No "ParentIdPrefix" is written for a parent node; on Windows the composite parent would be
 *   a real USB device. The bus plays that parent on both: the plug request names its node.
 *
 * Wine's own, seen by the tests, not by the driver: device sets without DIGCF_DEVICEINTERFACE
 * ignore DIGCF_PRESENT, so the hardware-identifier scan still finds an unplugged node. */
#include "PhoneBus.h"

PHONEBUS_QUIRKS Quirks;

/* The Wine version the differences above were checked against. */
#define QUIRKS_CHECKED_MAJOR 8

static ULONG LeadingNumber(PCWSTR text) {
    ULONG number = 0;
    while (*text >= L'0' && *text <= L'9') number = number * 10 + (ULONG)(*text++ - L'0');
    return number;
}

void QuirksInit(PUNICODE_STRING registryPath) {
    WCHAR version[32] = {0};
    RTL_QUERY_REGISTRY_TABLE table[2];
    UNICODE_STRING value;
    WCHAR path[260];
    USHORT length = registryPath->Length / sizeof(WCHAR);

    RtlZeroMemory(&Quirks, sizeof(Quirks));
    if (length + 12u >= ARRAYSIZE(path)) return;
    RtlCopyMemory(path, registryPath->Buffer, registryPath->Length);
    RtlCopyMemory(path + length, L"\\Parameters", sizeof(L"\\Parameters"));
    value.Buffer = version;
    value.Length = 0;
    value.MaximumLength = sizeof(version) - sizeof(WCHAR);
    RtlZeroMemory(table, sizeof(table));
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
    table[0].Name = L"WineVersion";
    table[0].EntryContext = &value;
    if (!NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path, table, NULL, NULL))) {
        DbgPrint("usbmmphone: on Windows, no workarounds\n");
        return;
    }
    Quirks.OnWine = TRUE;
    Quirks.HideDisabledInterfaces = TRUE;
    Quirks.WriteLocationValue = TRUE;
    if (LeadingNumber(version) != QUIRKS_CHECKED_MAJOR) {
        DbgPrint("usbmmphone: Wine %ls; the workarounds were checked against Wine %u\n", version,
                 QUIRKS_CHECKED_MAJOR);
    }
}

void QuirkHideInterface(PHONE_CHILD* child) {
    static const WCHAR base[] =
        L"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\";
    static const GUID classes[3] = {
        {0x4F919100, 0x4ADF, 0x11D5, {0x88, 0x2D, 0x00, 0xB0, 0xD0, 0x2F, 0xE3, 0x81}},
        {0x4F919102, 0x4ADF, 0x11D5, {0x88, 0x2D, 0x00, 0xB0, 0xD0, 0x2F, 0xE3, 0x81}},
        {0x4F91910C, 0x4ADF, 0x11D5, {0x88, 0x2D, 0x00, 0xB0, 0xD0, 0x2F, 0xE3, 0x81}},
    };
    const UNICODE_STRING* link = &child->InterfaceLink;
    UNICODE_STRING guidText, keyName, valueName;
    OBJECT_ATTRIBUTES attributes;
    WCHAR path[400];
    HANDLE key;
    SIZE_T at;

    if (!Quirks.HideDisabledInterfaces || link->Length < 4 * sizeof(WCHAR)) return;
    if (!NT_SUCCESS(RtlStringFromGUID(&classes[child->Node.InterfaceClass - 1], &guidText))) {
        return;
    }
    /* The key is named by the link with its "\??\" written "##?#". */
    at = ARRAYSIZE(base) - 1;
    if (at + guidText.Length / sizeof(WCHAR) + 1 + link->Length / sizeof(WCHAR) + 1 >
        ARRAYSIZE(path)) {
        RtlFreeUnicodeString(&guidText);
        return;
    }
    RtlCopyMemory(path, base, sizeof(base));
    RtlCopyMemory(path + at, guidText.Buffer, guidText.Length);
    at += guidText.Length / sizeof(WCHAR);
    RtlFreeUnicodeString(&guidText);
    path[at++] = L'\\';
    RtlCopyMemory(path + at, L"##?#", 4 * sizeof(WCHAR));
    RtlCopyMemory(path + at + 4, link->Buffer + 4, link->Length - 4 * sizeof(WCHAR));
    at += link->Length / sizeof(WCHAR);
    path[at] = 0;

    RtlInitUnicodeString(&keyName, path);
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               NULL, NULL);
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_WRITE, &attributes))) return;
    RtlInitUnicodeString(&valueName, L"DeviceInstance");
    ZwDeleteValueKey(key, &valueName);
    ZwClose(key);
}

void QuirkChildStarted(PHONE_CHILD* child) {
    static const WCHAR base[] = L"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
    WCHAR path[ARRAYSIZE(base) + 64 + 1 + 48];
    SIZE_T at = ARRAYSIZE(base) - 1, id = wcslen(child->Node.DeviceId);

    if (!Quirks.WriteLocationValue || child->Node.Location[0] == 0) return;
    RtlCopyMemory(path, base, sizeof(base));
    RtlCopyMemory(path + at, child->Node.DeviceId, id * sizeof(WCHAR));
    at += id;
    path[at++] = L'\\';
    RtlCopyMemory(path + at, child->Node.InstanceId,
                  (wcslen(child->Node.InstanceId) + 1) * sizeof(WCHAR));
    WriteRegistryText(path, L"LocationInformation", child->Node.Location, FALSE);
}
