/* The phone bus driver: a root-enumerated bus whose child device nodes play the interfaces of
 * USB phones. Each child registers one interface of the phone classes; every read, write and
 * control request on it is handed to the phone program through the control device (Relay.c),
 * except the removal event, which the driver keeps itself.
 *
 * Locks: one spin lock, Bus.Lock, guards every list and flag below (children, their files and
 * removal events, the phone programs' control files, the request queues). It is held only for
 * short changes of that state and never across a call that can wait or reach another driver,
 * the registry, an event, the PnP manager or IRP completion: what has to be done with an
 * object found under it is done after it is let go, with a reference taken under it. So no
 * thread can wait while holding it, nor leave the driver with it held (see README.md for the
 * mutex this replaced). It is never taken twice on one thread: every function says whether it
 * expects it held ("Lock held") or takes it itself. */
#ifndef PHONEBUS_H
#define PHONEBUS_H

#include <ntddk.h>

/* Kernel exports that the DDK headers of this toolchain declare only for file systems. */
NTSYSAPI NTSTATUS NTAPI ZwDuplicateObject(HANDLE sourceProcess, HANDLE sourceHandle,
                                          HANDLE targetProcess, PHANDLE targetHandle,
                                          ACCESS_MASK access, ULONG attributes, ULONG options);
NTSYSAPI NTSTATUS NTAPI ZwSetEvent(HANDLE event, PLONG previousState);

#include "PhoneBusControl.h"

#define PHONEBUS_TAG ((ULONG)0x42506D55) /* "UmPB" in a pool dump */

/* The compatible id of every child with a phone interface; usbmmphone.inf installs it without
 * a function driver. */
#define PHONEBUS_CHILD_COMPATIBLE_ID L"USBMMPHONE\\PhoneInterface"

/* What a device object of this driver is. */
typedef enum DEVICE_KIND { KIND_BUS, KIND_CONTROL, KIND_CHILD } DEVICE_KIND;

/* One child node, the interface of one phone. Lives while its device object, an open file or
 * an unplug under way holds a reference. */
typedef struct PHONE_CHILD {
    LIST_ENTRY Link; /* in Bus.Children until its device object is deleted */
    LIST_ENTRY Unplugging; /* the unplug that cleared Present; only that one uses it */
    LONG References;
    PDEVICE_OBJECT Pdo;
    ULONG Owner; /* the control file that plugged it (its number) */
    ULONG Phone;
    ULONG Index;
    PHONEBUS_CHILD_NODE Node;
    BOOLEAN Present;  /* plugged; cleared by unplug */
    BOOLEAN Reported; /* in the bus relations last handed to the PnP manager */
    BOOLEAN Enabled;  /* its interface is enabled */
    BOOLEAN Removed;  /* removed while files were open: deleted when the last one closes */
    UNICODE_STRING InterfaceLink;
    LIST_ENTRY Files; /* PHONE_FILE */
} PHONE_CHILD;

/* One open file of a child. */
typedef struct PHONE_FILE {
    LIST_ENTRY Link;
    PHONE_CHILD* Child;
    PKEVENT RemovalEvent; /* referenced, or NULL */
    BOOLEAN RemovalSignalled;
} PHONE_FILE;

/* One open file of the control device: one phone program. Its number owns the phones it
 * plugged and the requests of their children; it is never given out again. */
typedef struct CONTROL_FILE {
    LIST_ENTRY Link; /* in Bus.Programs until the file is cleaned up or closed */
    ULONG Owner;
    BOOLEAN Ended;
} CONTROL_FILE;

typedef struct DEVICE_EXTENSION {
    DEVICE_KIND Kind;
    PHONE_CHILD* Child; /* KIND_CHILD */
} DEVICE_EXTENSION;

typedef struct PHONE_BUS {
    PDRIVER_OBJECT Driver;
    PDEVICE_OBJECT Fdo;
    PDEVICE_OBJECT Lower;
    PDEVICE_OBJECT BusPdo;
    PDEVICE_OBJECT Control;
    KSPIN_LOCK Lock;
    LIST_ENTRY Children;
    LIST_ENTRY Programs; /* CONTROL_FILE, the phone programs whose files are open */
    LIST_ENTRY Waiting; /* child IRPs waiting for their phone program's answer */
    LIST_ENTRY Takers;  /* the phone programs' pending GET_REQUEST IRPs */
    LIST_ENTRY Notices; /* requests no GET_REQUEST of their program has taken yet */
    LIST_ENTRY Preparations; /* preparation events waiting for the phone program's answer */
    ULONG NextId;
    LONG NextOwner; /* numbers the control files: a late close must not match a new file */
} PHONE_BUS;

extern PHONE_BUS Bus;

/* The Wine differences this driver meets (Quirks.c). */
typedef struct PHONEBUS_QUIRKS {
    BOOLEAN OnWine;
    BOOLEAN HideDisabledInterfaces;
    BOOLEAN WriteLocationValue;
} PHONEBUS_QUIRKS;

extern PHONEBUS_QUIRKS Quirks;

void QuirksInit(PUNICODE_STRING registryPath);
void QuirkHideInterface(PHONE_CHILD* child);
void QuirkChildStarted(PHONE_CHILD* child);

/* Bus.c. BusLock takes Bus.Lock (not held by the caller); BusUnlock lets it go. */
KIRQL BusLock(void);
void BusUnlock(KIRQL irql);
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information);
NTSTATUS WriteRegistryText(PCWSTR path, PCWSTR name, PCWSTR text, BOOLEAN createPath);

/* Child.c. None of these is called with Bus.Lock held. */
NTSTATUS ChildPnp(PHONE_CHILD* child, PIRP irp);
NTSTATUS ChildFile(PHONE_CHILD* child, PIRP irp);
NTSTATUS ChildsPlug(const PHONEBUS_PLUG* plug, ULONG owner);
NTSTATUS ChildsUnplug(ULONG phone, ULONG owner);
PDEVICE_RELATIONS ChildRelations(void);
void ChildRelease(PHONE_CHILD* child);

/* Relay.c. None of these is called with Bus.Lock held. A request handed on returns
 * STATUS_PENDING. */
NTSTATUS RelayToPhone(PIRP irp, PHONE_FILE* file, ULONG kind, ULONG code, const VOID* data,
                      ULONG dataLength, ULONG outputLength);
/* A preparation request: completed by the caller at once; the phone program is told, and its
 * answer signals `event` (the driver's handle, closed when the answer comes or the file or
 * phone goes). */
NTSTATUS RelayPreparation(PHONE_FILE* file, HANDLE event, const VOID* data, ULONG dataLength);
NTSTATUS RelayGetRequest(PIRP irp);
NTSTATUS RelayAnswer(PIRP irp);
/* Ends the waiting requests of `file` (or, when it is NULL, of every file of `child`) with
 * `status`; tells the phone program when `tell` is set. */
void RelayEndRequests(PHONE_CHILD* child, PHONE_FILE* file, NTSTATUS status, BOOLEAN tell);
/* Tells the phone program that `child` started or was removed (PHONEBUS_STARTED or
 * PHONEBUS_REMOVED; no answer is wanted). */
void RelayTell(ULONG kind, PHONE_CHILD* child);
/* Drops the queued requests of the child's phone. */
void RelayForgetPhone(const PHONE_CHILD* child);
/* A phone program's control file opened: its number may own phones and take requests. */
void RelayProgramStarted(CONTROL_FILE* program);
/* Its file was cleaned up or closed (either may come first, or only one): its GET_REQUEST IRPs
 * are cancelled and its queued requests dropped, once. True the first time. */
BOOLEAN RelayProgramEnded(CONTROL_FILE* program);
/* Whether the program numbered `owner` still has its file open. Lock held. */
BOOLEAN RelayProgramOpenLocked(ULONG owner);

#endif
