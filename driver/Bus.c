/* Driver entry, the bus device of the root node and the control device. */
#include "PhoneBus.h"

/* Holds the state of the one bus and routes the driver's IRPs. DriverEntry prepares the locks and
   lists and AddDevice creates the bus and control devices; from then on Dispatch sorts each IRP by
   the Kind in its device extension. Bus IRPs are mostly passed to Bus.Lower, control requests go
   to the child and relay functions, and child IRPs to the child functions. Removing the bus device
   clears Bus.Fdo, so that AddDevice accepts a bus again. */
PHONE_BUS Bus;

KIRQL BusLock(void) {
    KIRQL irql;
    KeAcquireSpinLock(&Bus.Lock, &irql);
    return irql;
}

void BusUnlock(KIRQL irql) {
    KeReleaseSpinLock(&Bus.Lock, irql);
}

/* Returns the given status so that a dispatch routine can end with it: the IRP may be freed by
   IoCompleteRequest and must not be read afterwards. For a buffered control request, `information`
   is the number of bytes copied back to the caller. */
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* Sets the text value `name` of the key `path` (a full kernel registry path). With
 * `createPath`, creates the key and every missing key above it. */
NTSTATUS WriteRegistryText(PCWSTR path, PCWSTR name, PCWSTR text, BOOLEAN createPath) {
    UNICODE_STRING keyName, valueName;
    OBJECT_ATTRIBUTES attributes;
    HANDLE key = NULL;
    NTSTATUS status;
    USHORT length = 0;

    RtlInitUnicodeString(&keyName, path);
    if (createPath) {
        /* Every prefix that ends before a separator, then the whole path. */
        while (length < keyName.Length) {
            /* Starts one character past the last end, which steps over the separator there: for
               \Registry\Machine\System the prefixes end after 9, 17 and 24 characters. */
            USHORT next = length + sizeof(WCHAR);
            while (next < keyName.Length && keyName.Buffer[next / sizeof(WCHAR)] != L'\\') {
                next += sizeof(WCHAR);
            }
            /* The prefix shares the path's buffer and differs only in Length, so nothing is
               copied. */
            UNICODE_STRING prefix = keyName;
            prefix.Length = next;
            InitializeObjectAttributes(&attributes, &prefix,
                                       OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
            /* Prefixes of up to 18 characters are skipped: \Registry\Machine has 17, while
               \Registry\Machine\System has 24 and is created. ZwCreateKey opens a key that exists
               already; a failure here is left for the ZwOpenKey below to report. */
            if (next > 18 * sizeof(WCHAR) &&
                NT_SUCCESS(ZwCreateKey(&key, KEY_WRITE, &attributes, 0, NULL, 0, NULL))) {
                ZwClose(key);
            }
            length = next;
        }
    }
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               NULL, NULL);
    status = ZwOpenKey(&key, KEY_WRITE, &attributes);
    if (!NT_SUCCESS(status)) return status;
    RtlInitUnicodeString(&valueName, name);
    /* The size is in bytes and counts the terminating zero: a text of 3 characters is written as 8
       bytes. */
    status = ZwSetValueKey(key, &valueName, 0, REG_SZ, (PVOID)text,
                           (ULONG)(wcslen(text) + 1) * sizeof(WCHAR));
    ZwClose(key);
    return status;
}

/* STATUS_MORE_PROCESSING_REQUIRED stops the completion here, so that ForwardAndComplete owns the
   IRP again, can read its status and completes it itself. */
static NTSTATUS NTAPI ForwardDone(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Hands the IRP to the root node below and waits for it; then completes it. */
static NTSTATUS ForwardAndComplete(PIRP irp) {
    KEVENT done;
    NTSTATUS status;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, ForwardDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(Bus.Lower, irp) == STATUS_PENDING) {
        /* `done` lives on this stack; waiting in kernel mode keeps the stack resident until the
           completion routine has signalled it. */
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    }
    /* Copied first, because the IRP may be gone once it is completed. */
    status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* No completion routine is set, so the IRP belongs to the lower driver from here on and callers
   may only return the status. */
static NTSTATUS PassDown(PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(Bus.Lower, irp);
}

/* Can be called twice: after a REMOVE_DEVICE has run it, the NULL in Bus.Control makes the call
   from Unload do nothing. */
static void DeleteControlDevice(void) {
    UNICODE_STRING link;
    if (Bus.Control == NULL) return;
    RtlInitUnicodeString(&link, PHONEBUS_CONTROL_LINK);
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(Bus.Control);
    Bus.Control = NULL;
}

static NTSTATUS BusPnp(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        /* The devices below must have started before the bus reports its own start, so this IRP is
           waited for instead of just passed down. */
        return ForwardAndComplete(irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type != BusRelations) break;
        {
            PDEVICE_RELATIONS relations = ChildRelations();
            if (relations == NULL) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
            irp->IoStatus.Status = STATUS_SUCCESS;
            /* The PnP manager takes over the list and frees it. */
            irp->IoStatus.Information = (ULONG_PTR)relations;
        }
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE: {
        NTSTATUS status;
        DeleteControlDevice();
        irp->IoStatus.Status = STATUS_SUCCESS;
        /* Sent down while Bus.Lower is still attached; the detaching and deleting follow, and only
           the saved status is used after that. */
        status = PassDown(irp);
        IoDetachDevice(Bus.Lower);
        IoDeleteDevice(device);
        Bus.Fdo = NULL;
        Bus.Lower = NULL;
        return status;
    }
    }
    /* Minor functions without a case above go down with the status they came with, as PnP asks of
       a driver that does not handle them. */
    return PassDown(irp);
}

static CONTROL_FILE* ControlFile(PIO_STACK_LOCATION stack) {
    return (CONTROL_FILE*)stack->FileObject->FsContext;
}

/* The phone program is gone, by its file's cleanup or close (whichever comes first; Wine sends
 * no cleanup, and may close the file while its GET_REQUEST IRPs are pending): its requests are
 * ended and its phones unplugged, so that nothing waits for a program that cannot answer. */
static void EndProgram(CONTROL_FILE* program) {
    if (RelayProgramEnded(program)) ChildsUnplug(0, program->Owner);
}

static NTSTATUS ControlRequest(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_PHONEBUS_PLUG:
        if (inLength < sizeof(PHONEBUS_PLUG)) return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
        return CompleteIrp(irp, ChildsPlug((const PHONEBUS_PLUG*)buffer, ControlFile(stack)->Owner),
                           0);
    case IOCTL_PHONEBUS_UNPLUG:
        if (inLength < sizeof(ULONG)) return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
        return CompleteIrp(irp, ChildsUnplug(*(const ULONG*)buffer, 0), 0);
    case IOCTL_PHONEBUS_GET_REQUEST:
        return RelayGetRequest(irp);
    case IOCTL_PHONEBUS_ANSWER:
        return RelayAnswer(irp);
    }
    return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

static NTSTATUS ControlDispatch(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    CONTROL_FILE* program = ControlFile(stack);
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
        program = ExAllocatePoolWithTag(NonPagedPool, sizeof(*program), PHONEBUS_TAG);
        if (program == NULL) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        RtlZeroMemory(program, sizeof(*program));
        /* Numbered per open, not by address: a late close must not end a new program. */
        program->Owner = (ULONG)InterlockedIncrement(&Bus.NextOwner);
        stack->FileObject->FsContext = program;
        RelayProgramStarted(program);
        return CompleteIrp(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLEANUP:
        EndProgram(program);
        return CompleteIrp(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLOSE:
        EndProgram(program);
        stack->FileObject->FsContext = NULL;
        ExFreePoolWithTag(program, PHONEBUS_TAG);
        return CompleteIrp(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_DEVICE_CONTROL:
        return ControlRequest(irp);
    }
    return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

static NTSTATUS BusDispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        return BusPnp(device, irp);
    case IRP_MJ_POWER:
        /* Must come before the skip, while the current stack location is still this driver's. */
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(Bus.Lower, irp);
    case IRP_MJ_SYSTEM_CONTROL:
        return PassDown(irp);
    }
    return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    DEVICE_EXTENSION* extension = (DEVICE_EXTENSION*)device->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (extension->Kind) {
    case KIND_BUS:
        return BusDispatch(device, irp);
    case KIND_CONTROL:
        return ControlDispatch(irp);
    case KIND_CHILD:
        if (stack->MajorFunction == IRP_MJ_PNP) return ChildPnp(extension->Child, irp);
        if (stack->MajorFunction == IRP_MJ_POWER) {
            PoStartNextPowerIrp(irp);
            return CompleteIrp(irp, STATUS_SUCCESS, 0);
        }
        if (stack->MajorFunction == IRP_MJ_SYSTEM_CONTROL) {
            /* The IRP ends with the status it arrived with, which CompleteIrp would overwrite. */
            NTSTATUS status = irp->IoStatus.Status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        }
        return ChildFile(extension->Child, irp);
    }
    return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

/* One bus: the root node the installer made. */
static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    UNICODE_STRING name, link;
    PDEVICE_OBJECT fdo, control;
    NTSTATUS status;

    /* All state is in the single Bus, so a second root node is refused. */
    if (Bus.Fdo != NULL) return STATUS_DEVICE_CONFIGURATION_ERROR;
    status = IoCreateDevice(driver, sizeof(DEVICE_EXTENSION), NULL, FILE_DEVICE_BUS_EXTENDER,
                            FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    RtlInitUnicodeString(&name, PHONEBUS_CONTROL_NAME);
    status = IoCreateDevice(driver, sizeof(DEVICE_EXTENSION), &name, FILE_DEVICE_UNKNOWN,
                            FILE_DEVICE_SECURE_OPEN, FALSE, &control);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(fdo);
        return status;
    }
    RtlInitUnicodeString(&link, PHONEBUS_CONTROL_LINK);
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(control);
        IoDeleteDevice(fdo);
        return status;
    }
    ((DEVICE_EXTENSION*)fdo->DeviceExtension)->Kind = KIND_BUS;
    ((DEVICE_EXTENSION*)control->DeviceExtension)->Kind = KIND_CONTROL;
    control->Flags |= DO_BUFFERED_IO;
    Bus.Fdo = fdo;
    Bus.Control = control;
    Bus.BusPdo = pdo;
    Bus.Lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    /* Opens are refused while this flag is set, and in AddDevice the driver has to clear it
       itself. It is done last, when Kind and Bus are filled in and Dispatch can rely on them. */
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    control->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

static void NTAPI Unload(PDRIVER_OBJECT driver) {
    DeleteControlDevice();
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    ULONG i;
    Bus.Driver = driver;
    KeInitializeSpinLock(&Bus.Lock);
    InitializeListHead(&Bus.Children);
    InitializeListHead(&Bus.Programs);
    InitializeListHead(&Bus.Waiting);
    InitializeListHead(&Bus.Takers);
    InitializeListHead(&Bus.Notices);
    InitializeListHead(&Bus.Preparations);
    QuirksInit(registryPath);
    for (i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = Dispatch;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
