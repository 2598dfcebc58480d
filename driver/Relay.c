/* The inverted call: requests on the children wait in Bus.Waiting while the phone program,
 * which keeps GET_REQUEST IRPs pending on the control device, is told of them; its ANSWER
 * completes them. Every queued IRP is cancellable; an IRP is taken off its queue only by the
 * one that clears its cancel routine, and a taken entry is left linked to itself so that a
 * cancel routine that runs late unlinks nothing. */
#include "PhoneBus.h"

typedef struct PREPARATION {
    LIST_ENTRY Link;
    ULONG Id;
    PHONE_FILE* File;
    HANDLE Event;
} PREPARATION;

typedef struct NOTICE {
    LIST_ENTRY Link;
    PHONEBUS_REQUEST Request; /* only the header and DataLength bytes of Data are allocated */
} NOTICE;

#define IRP_ID(irp) ((irp)->Tail.Overlay.DriverContext[0])
#define IRP_FILE(irp) ((irp)->Tail.Overlay.DriverContext[1]) /* PHONE_FILE, or control file number */
#define IRP_KIND(irp) ((irp)->Tail.Overlay.DriverContext[3])

static NOTICE* NewNotice(ULONG kind, ULONG id, const PHONE_CHILD* child, ULONG code,
                         const VOID* data, ULONG dataLength, ULONG outputLength) {
    NOTICE* notice = ExAllocatePoolWithTag(
        NonPagedPool, FIELD_OFFSET(NOTICE, Request.Data) + dataLength, PHONEBUS_TAG);
    if (notice == NULL) return NULL;
    notice->Request.Id = id;
    notice->Request.Kind = kind;
    notice->Request.Phone = child != NULL ? child->Phone : 0;
    notice->Request.Child = child != NULL ? child->Index : 0;
    notice->Request.Code = code;
    notice->Request.OutputLength = outputLength;
    notice->Request.DataLength = dataLength;
    if (dataLength != 0) RtlCopyMemory(notice->Request.Data, data, dataLength);
    return notice;
}

/* Takes the IRP off its queue unless its cancel routine already runs. Queue lock held. */
static BOOLEAN TakeIrp(PIRP irp) {
    if (IoSetCancelRoutine(irp, NULL) == NULL) return FALSE;
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    return TRUE;
}

/* Hands the notice to the first GET_REQUEST that can take it, or queues it. Queue lock held;
 * the IRP returned is completed by DeliverNotice after the lock is released. */
static PIRP PostNoticeLocked(NOTICE* notice) {
    while (!IsListEmpty(&Bus.Takers)) {
        PIRP taker = CONTAINING_RECORD(Bus.Takers.Flink, IRP, Tail.Overlay.ListEntry);
        if (TakeIrp(taker)) return taker;
        /* Its cancel routine waits for the lock: leave it to that. */
        RemoveEntryList(&taker->Tail.Overlay.ListEntry);
        InitializeListHead(&taker->Tail.Overlay.ListEntry);
    }
    InsertTailList(&Bus.Notices, &notice->Link);
    return NULL;
}

static void DeliverNotice(PIRP taker, NOTICE* notice) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(taker);
    ULONG room = stack->Parameters.DeviceIoControl.OutputBufferLength - PHONEBUS_REQUEST_HEADER;
    PHONEBUS_REQUEST* out = taker->AssociatedIrp.SystemBuffer;
    if (notice->Request.DataLength > room) notice->Request.DataLength = room;
    RtlCopyMemory(out, &notice->Request, PHONEBUS_REQUEST_HEADER + notice->Request.DataLength);
    CompleteIrp(taker, STATUS_SUCCESS, PHONEBUS_REQUEST_HEADER + notice->Request.DataLength);
    ExFreePoolWithTag(notice, PHONEBUS_TAG);
}

static void PostNotice(NOTICE* notice) {
    KIRQL irql;
    PIRP taker;
    if (notice == NULL) return;
    KeAcquireSpinLock(&Bus.QueueLock, &irql);
    taker = PostNoticeLocked(notice);
    KeReleaseSpinLock(&Bus.QueueLock, irql);
    if (taker != NULL) DeliverNotice(taker, notice);
}

void RelayTell(ULONG kind, PHONE_CHILD* child) {
    PostNotice(NewNotice(kind, 0, child, 0, NULL, 0, 0));
}

static void NTAPI CancelWaiting(PDEVICE_OBJECT device, PIRP irp) {
    KIRQL irql;
    PIRP taker = NULL;
    /* By its number alone: the file may be closing. */
    NOTICE* notice =
        NewNotice(PHONEBUS_CANCELLED, (ULONG)(ULONG_PTR)IRP_ID(irp), NULL, 0, NULL, 0, 0);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KeAcquireSpinLock(&Bus.QueueLock, &irql);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    if (notice != NULL) taker = PostNoticeLocked(notice);
    KeReleaseSpinLock(&Bus.QueueLock, irql);
    if (taker != NULL) DeliverNotice(taker, notice);
    CompleteIrp(irp, STATUS_CANCELLED, 0);
}

NTSTATUS RelayToPhone(PIRP irp, PHONE_FILE* file, ULONG kind, ULONG code, const VOID* data,
                      ULONG dataLength, ULONG outputLength) {
    KIRQL irql;
    PIRP taker;
    NOTICE* notice = NewNotice(kind, 0, file->Child, code, data, dataLength, outputLength);
    IRP_FILE(irp) = file;
    IRP_KIND(irp) = (PVOID)(ULONG_PTR)kind;
    if (notice == NULL) {
        CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoMarkIrpPending(irp);
    KeAcquireSpinLock(&Bus.QueueLock, &irql);
    if (!file->Child->Present) {
        KeReleaseSpinLock(&Bus.QueueLock, irql);
        ExFreePoolWithTag(notice, PHONEBUS_TAG);
        CompleteIrp(irp, STATUS_UNSUCCESSFUL, 0);
        return STATUS_PENDING;
    }
    notice->Request.Id = ++Bus.NextId;
    IRP_ID(irp) = (PVOID)(ULONG_PTR)notice->Request.Id;
    IoSetCancelRoutine(irp, CancelWaiting);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
        KeReleaseSpinLock(&Bus.QueueLock, irql);
        ExFreePoolWithTag(notice, PHONEBUS_TAG);
        CompleteIrp(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    InsertTailList(&Bus.Waiting, &irp->Tail.Overlay.ListEntry);
    taker = PostNoticeLocked(notice);
    KeReleaseSpinLock(&Bus.QueueLock, irql);
    if (taker != NULL) DeliverNotice(taker, notice);
    return STATUS_PENDING;
}

NTSTATUS RelayPreparation(PHONE_FILE* file, HANDLE event, const VOID* data, ULONG dataLength) {
    KIRQL irql;
    PIRP taker;
    NOTICE* notice;
    PREPARATION* preparation =
        ExAllocatePoolWithTag(NonPagedPool, sizeof(*preparation), PHONEBUS_TAG);
    if (dataLength > sizeof(ULONG)) dataLength = sizeof(ULONG);
    notice = NewNotice(PHONEBUS_CONTROL, 0, file->Child, 0x222044, data, dataLength, 0);
    if (preparation == NULL || notice == NULL) {
        if (preparation != NULL) ExFreePoolWithTag(preparation, PHONEBUS_TAG);
        if (notice != NULL) ExFreePoolWithTag(notice, PHONEBUS_TAG);
        ZwClose(event);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    preparation->File = file;
    preparation->Event = event;
    KeAcquireSpinLock(&Bus.QueueLock, &irql);
    preparation->Id = notice->Request.Id = ++Bus.NextId;
    InsertTailList(&Bus.Preparations, &preparation->Link);
    taker = PostNoticeLocked(notice);
    KeReleaseSpinLock(&Bus.QueueLock, irql);
    if (taker != NULL) DeliverNotice(taker, notice);
    return STATUS_SUCCESS;
}

/* Takes the preparations of the file (or of every file of the child) off their list, or the
 * one numbered `id` when both are NULL, into `taken`. Queue lock held. */
static void TakePreparations(PHONE_CHILD* child, PHONE_FILE* file, ULONG id, PLIST_ENTRY taken) {
    PLIST_ENTRY entry, next;
    for (entry = Bus.Preparations.Flink; entry != &Bus.Preparations; entry = next) {
        PREPARATION* preparation = CONTAINING_RECORD(entry, PREPARATION, Link);
        next = entry->Flink;
        if (file != NULL ? preparation->File != file
            : child != NULL ? preparation->File->Child != child
                            : preparation->Id != id) {
            continue;
        }
        RemoveEntryList(entry);
        InsertTailList(taken, entry);
    }
}

static void EndPreparations(PLIST_ENTRY taken, BOOLEAN signal) {
    while (!IsListEmpty(taken)) {
        PREPARATION* preparation = CONTAINING_RECORD(RemoveHeadList(taken), PREPARATION, Link);
        if (signal) ZwSetEvent(preparation->Event, NULL);
        ZwClose(preparation->Event);
        ExFreePoolWithTag(preparation, PHONEBUS_TAG);
    }
}

static void NTAPI CancelTaker(PDEVICE_OBJECT device, PIRP irp) {
    KIRQL irql;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KeAcquireSpinLock(&Bus.QueueLock, &irql);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&Bus.QueueLock, irql);
    CompleteIrp(irp, STATUS_CANCELLED, 0);
}

NTSTATUS RelayGetRequest(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    KIRQL irql;
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < PHONEBUS_REQUEST_HEADER) {
        return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    IRP_FILE(irp) = stack->FileObject->FsContext;
    IoMarkIrpPending(irp);
    KeAcquireSpinLock(&Bus.QueueLock, &irql);
    if (!IsListEmpty(&Bus.Notices)) {
        NOTICE* notice = CONTAINING_RECORD(RemoveHeadList(&Bus.Notices), NOTICE, Link);
        KeReleaseSpinLock(&Bus.QueueLock, irql);
        DeliverNotice(irp, notice);
        return STATUS_PENDING;
    }
    IoSetCancelRoutine(irp, CancelTaker);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
        KeReleaseSpinLock(&Bus.QueueLock, irql);
        CompleteIrp(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    InsertTailList(&Bus.Takers, &irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&Bus.QueueLock, irql);
    return STATUS_PENDING;
}

NTSTATUS RelayAnswer(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const PHONEBUS_ANSWER* answer = irp->AssociatedIrp.SystemBuffer;
    PIRP found = NULL;
    PLIST_ENTRY entry;
    KIRQL irql;
    ULONG dataLength, room = 0;
    ULONG_PTR information = 0;

    if (inLength < PHONEBUS_ANSWER_HEADER) return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    dataLength = answer->DataLength;
    if (dataLength > inLength - PHONEBUS_ANSWER_HEADER) {
        dataLength = inLength - PHONEBUS_ANSWER_HEADER;
    }
    KeAcquireSpinLock(&Bus.QueueLock, &irql);
    for (entry = Bus.Waiting.Flink; entry != &Bus.Waiting; entry = entry->Flink) {
        PIRP waiting = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if ((ULONG)(ULONG_PTR)IRP_ID(waiting) != answer->Id) continue;
        if (TakeIrp(waiting)) found = waiting;
        break;
    }
    if (found == NULL) {
        LIST_ENTRY taken;
        InitializeListHead(&taken);
        TakePreparations(NULL, NULL, answer->Id, &taken);
        KeReleaseSpinLock(&Bus.QueueLock, irql);
        if (IsListEmpty(&taken)) return CompleteIrp(irp, STATUS_NOT_FOUND, 0);
        EndPreparations(&taken, answer->Signal != 0);
        return CompleteIrp(irp, STATUS_SUCCESS, 0);
    }
    KeReleaseSpinLock(&Bus.QueueLock, irql);

    {
        PIO_STACK_LOCATION request = IoGetCurrentIrpStackLocation(found);
        switch ((ULONG)(ULONG_PTR)IRP_KIND(found)) {
        case PHONEBUS_READ:
            room = request->Parameters.Read.Length;
            break;
        case PHONEBUS_CONTROL:
            room = request->Parameters.DeviceIoControl.OutputBufferLength;
            break;
        case PHONEBUS_WRITE:
            if (NT_SUCCESS(answer->Status)) information = request->Parameters.Write.Length;
            break;
        }
        if (room != 0) {
            information = dataLength < room ? dataLength : room;
            RtlCopyMemory(found->AssociatedIrp.SystemBuffer, answer->Data, information);
        }
    }
    CompleteIrp(found, answer->Status, information);
    return CompleteIrp(irp, STATUS_SUCCESS, 0);
}

void RelayEndRequests(PHONE_CHILD* child, PHONE_FILE* file, NTSTATUS status, BOOLEAN tell) {
    LIST_ENTRY ended, preparations;
    PLIST_ENTRY entry, next;
    KIRQL irql;

    InitializeListHead(&ended);
    InitializeListHead(&preparations);
    KeAcquireSpinLock(&Bus.QueueLock, &irql);
    TakePreparations(child, file, 0, &preparations);
    for (entry = Bus.Waiting.Flink; entry != &Bus.Waiting; entry = next) {
        PIRP waiting = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        PHONE_FILE* owner = IRP_FILE(waiting);
        next = entry->Flink;
        if (file != NULL ? owner != file : owner->Child != child) continue;
        if (!TakeIrp(waiting)) continue;
        InsertTailList(&ended, &waiting->Tail.Overlay.ListEntry);
    }
    KeReleaseSpinLock(&Bus.QueueLock, irql);
    EndPreparations(&preparations, FALSE);
    while (!IsListEmpty(&ended)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&ended), IRP, Tail.Overlay.ListEntry);
        if (tell) {
            PostNotice(NewNotice(PHONEBUS_CANCELLED, (ULONG)(ULONG_PTR)IRP_ID(irp), child, 0,
                                 NULL, 0, 0));
        }
        CompleteIrp(irp, status, 0);
    }
}

void RelayForgetPhone(ULONG phone) {
    LIST_ENTRY dropped;
    PLIST_ENTRY entry, next;
    KIRQL irql;

    InitializeListHead(&dropped);
    KeAcquireSpinLock(&Bus.QueueLock, &irql);
    for (entry = Bus.Notices.Flink; entry != &Bus.Notices; entry = next) {
        next = entry->Flink;
        if (CONTAINING_RECORD(entry, NOTICE, Link)->Request.Phone != phone) continue;
        RemoveEntryList(entry);
        InsertTailList(&dropped, entry);
    }
    KeReleaseSpinLock(&Bus.QueueLock, irql);
    while (!IsListEmpty(&dropped)) {
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&dropped), NOTICE, Link), PHONEBUS_TAG);
    }
}

void RelayControlClosed(ULONG owner) {
    LIST_ENTRY ended;
    PLIST_ENTRY entry, next;
    KIRQL irql;

    InitializeListHead(&ended);
    KeAcquireSpinLock(&Bus.QueueLock, &irql);
    for (entry = Bus.Takers.Flink; entry != &Bus.Takers; entry = next) {
        PIRP taker = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        next = entry->Flink;
        if ((ULONG)(ULONG_PTR)IRP_FILE(taker) != owner || !TakeIrp(taker)) continue;
        InsertTailList(&ended, &taker->Tail.Overlay.ListEntry);
    }
    KeReleaseSpinLock(&Bus.QueueLock, irql);
    while (!IsListEmpty(&ended)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&ended), IRP, Tail.Overlay.ListEntry);
        CompleteIrp(irp, STATUS_CANCELLED, 0);
    }
}
