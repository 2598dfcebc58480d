/* The phone bus driver: a root-enumerated bus whose child device nodes play the interfaces of
 * USB phones. Each child registers one interface of the phone classes; every read, write and
 * control request on it is handed to the phone program through the control device (Relay.c),
 * except the removal event, which the driver keeps itself.
 *
 * Locks: Bus.Mutex (passive level) guards the child list, each child's open files and their
 * removal events; Bus.QueueLock (spin lock) guards the three request queues. Bus.Mutex may be
 * held when Bus.QueueLock is taken, never the other way round. No lock is held across a call
 * to another driver or the PnP manager. */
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

/* What a device object of this driver is. */
typedef enum DEVICE_KIND { KIND_BUS, KIND_CONTROL, KIND_CHILD } DEVICE_KIND;

/* One child node, the interface of one phone. Lives while its device object or an open file
 * holds a reference. */
typedef struct PHONE_CHILD {
    LIST_ENTRY Link; /* in Bus.Children until its device object is deleted */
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
    HANDLE RemovalEvent; /* the driver's own handle, or NULL */
} PHONE_FILE;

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
    KMUTEX Mutex;
    LIST_ENTRY Children;
    KSPIN_LOCK QueueLock;
    LIST_ENTRY Waiting; /* child IRPs waiting for the phone program's answer */
    LIST_ENTRY Takers;  /* the phone program's pending GET_REQUEST IRPs */
    LIST_ENTRY Notices; /* requests no GET_REQUEST has taken yet */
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

/* Bus.c */
void BusLock(void);
void BusUnlock(void);
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information);
NTSTATUS WriteRegistryText(PCWSTR path, PCWSTR name, PCWSTR text, BOOLEAN createPath);

/* Child.c */
NTSTATUS ChildPnp(PHONE_CHILD* child, PIRP irp);
NTSTATUS ChildFile(PHONE_CHILD* child, PIRP irp);
NTSTATUS ChildsPlug(const PHONEBUS_PLUG* plug, ULONG owner);
NTSTATUS ChildsUnplug(ULONG phone, ULONG owner);
PDEVICE_RELATIONS ChildRelations(void);
void ChildRelease(PHONE_CHILD* child);

/* Relay.c. A request handed on returns STATUS_PENDING. */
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
/* Drops the queued requests of `phone`; ends the GET_REQUEST IRPs of control file `owner`. */
void RelayForgetPhone(ULONG phone);
void RelayControlClosed(ULONG owner);

#endif
