/* The phone bus driver's control device, shared by the driver and the phone program that plays
 * the phones: plug and unplug phones, and the inverted call by which every request the module
 * sends to a phone's interface reaches the phone program (GET_REQUEST stays pending until there
 * is one) and is answered by it (ANSWER). Include after <wdm.h> or <windows.h> and <winioctl.h>. */
#ifndef PHONEBUS_CONTROL_H
#define PHONEBUS_CONTROL_H

#define PHONEBUS_CONTROL_NAME L"\\Device\\UsbmmPhoneBus"
#define PHONEBUS_CONTROL_LINK L"\\DosDevices\\UsbmmPhoneBus"
#define PHONEBUS_CONTROL_PATH "\\\\.\\UsbmmPhoneBus"

/* Input: PHONEBUS_PLUG. Adds the phone's device nodes; fails if its number is plugged. */
#define IOCTL_PHONEBUS_PLUG CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS)
/* Input: the phone's number (4 bytes). Fails its pending requests, signals its removal events
 * and takes its device nodes away. */
#define IOCTL_PHONEBUS_UNPLUG CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS)
/* Output: PHONEBUS_REQUEST (at most sizeof). Pending until a request comes. */
#define IOCTL_PHONEBUS_GET_REQUEST \
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS)
/* Input: PHONEBUS_ANSWER. Completes the request; fails with STATUS_NOT_FOUND when the request
 * is no longer pending (cancelled, or its phone was unplugged). */
#define IOCTL_PHONEBUS_ANSWER CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS)

#define PHONEBUS_MAX_CHILDREN 8
#define PHONEBUS_MAX_DATA 65536

/* Which interface class a child node registers. */
#define PHONEBUS_CLASS_NONE 0
#define PHONEBUS_CLASS_MAIN 1
#define PHONEBUS_CLASS_SERVICE0 2
#define PHONEBUS_CLASS_SERVICE5 3

/* Kinds of PHONEBUS_REQUEST. */
#define PHONEBUS_READ 1      /* OutputLength bytes wanted */
#define PHONEBUS_WRITE 2     /* Data holds the bytes */
#define PHONEBUS_CONTROL 3   /* Code; Data holds the input, OutputLength the output size */
#define PHONEBUS_CANCELLED 4 /* request Id ended without an answer (cancelled, closed, unplugged) */
#define PHONEBUS_STARTED 5   /* a notice, not a request: the child started, its interface is on */
#define PHONEBUS_REMOVED 6   /* a notice: the PnP manager removed the unplugged child */

/* Answer statuses the phone program uses (NTSTATUS values). */
#define PHONEBUS_STATUS_SUCCESS 0x00000000L
#define PHONEBUS_STATUS_UNSUCCESSFUL 0xC0000001L      /* ERROR_GEN_FAILURE in user mode */
#define PHONEBUS_STATUS_INVALID_REQUEST 0xC0000010L   /* ERROR_INVALID_FUNCTION */

typedef struct PHONEBUS_CHILD_NODE {
    ULONG InterfaceClass;   /* PHONEBUS_CLASS_* */
    WCHAR DeviceId[64];     /* e.g. USB\VID_1234&PID_00AB&MI_01 */
    WCHAR HardwareIds[128]; /* multi-string, ends with two zero characters */
    WCHAR InstanceId[48];   /* e.g. 6&1A2B3C4D&0&0001 */
    WCHAR Location[64];     /* location information text; empty for none */
} PHONEBUS_CHILD_NODE;

typedef struct PHONEBUS_PLUG {
    ULONG Phone; /* the phone program's number for it */
    ULONG ChildCount;
    /* The parent USB device's node under Enum\USB (e.g. VID_1234&PID_00AB\SERIAL1) and its
     * "ParentIdPrefix" value; empty for none. */
    WCHAR ParentKey[80];
    WCHAR ParentIdPrefix[32];
    PHONEBUS_CHILD_NODE Children[PHONEBUS_MAX_CHILDREN];
} PHONEBUS_PLUG;

typedef struct PHONEBUS_REQUEST {
    ULONG Id;
    ULONG Kind;  /* PHONEBUS_READ ... */
    ULONG Phone;
    ULONG Child; /* index into the plug record's Children */
    ULONG Code;  /* control code of a PHONEBUS_CONTROL */
    ULONG OutputLength;
    ULONG DataLength;
    UCHAR Data[PHONEBUS_MAX_DATA];
} PHONEBUS_REQUEST;

#define PHONEBUS_REQUEST_HEADER ((ULONG)(sizeof(PHONEBUS_REQUEST) - PHONEBUS_MAX_DATA))

typedef struct PHONEBUS_ANSWER {
    ULONG Id;
    LONG Status; /* PHONEBUS_STATUS_* or any NTSTATUS */
    ULONG Signal; /* non-zero: also signal the event the request registered */
    ULONG DataLength; /* bytes read, or output of a control request; cut to what was asked */
    UCHAR Data[PHONEBUS_MAX_DATA];
} PHONEBUS_ANSWER;

#define PHONEBUS_ANSWER_HEADER ((ULONG)(sizeof(PHONEBUS_ANSWER) - PHONEBUS_MAX_DATA))

#endif
