/* The inverted call: requests on the children wait in Bus.Waiting while the phone program that
 * plugged their phone, which keeps GET_REQUEST IRPs pending on its control file, is told of
 * them; its ANSWER completes them. Each program is told only of its own phones. Every queued
 * IRP is cancellable; an IRP is taken off its queue only by the one that clears its cancel
 * routine, and a taken entry is left linked to itself so that a cancel routine that runs late
 * unlinks nothing. A queued IRP's file and child are compared by value only: a cancel routine
 * may still hold the IRP after its file was freed. */
#include "PhoneBus.h"

typedef struct PREPARATION {
    LIST_ENTRY Link;
    ULONG Id;
    const PHONE_FILE* File;   /* compared only */
    const PHONE_CHILD* Child; /* compared only */
    HANDLE Event;
} PREPARATION;

typedef struct NOTICE {
    LIST_ENTRY Link;
    ULONG Owner;              /* the program it is for */
    PHONEBUS_REQUEST Request; /* only the header and DataLength bytes of Data are allocated */
} NOTICE;

#define IRP_ID(irp) ((irp)->Tail.Overlay.DriverContext[0])
#define IRP_FILE(irp) ((irp)->Tail.Overlay.DriverContext[1])  /* PHONE_FILE, compared only */
#define IRP_CHILD(irp) ((irp)->Tail.Overlay.DriverContext[2]) /* PHONE_CHILD, compared only */
#define IRP_OWNER(irp) ((ULONG)(ULONG_PTR)(irp)->Tail.Overlay.DriverContext[3])
#define SET_IRP_OWNER(irp, owner) ((irp)->Tail.Overlay.DriverContext[3] = (PVOID)(ULONG_PTR)(owner))

static NOTICE* NewNotice(ULONG owner, ULONG kind, ULONG id, const PHONE_CHILD* child, ULONG code,
                         const VOID* data, ULONG dataLength, ULONG outputLength) {
    NOTICE* notice = ExAllocatePoolWithTag(
        NonPagedPool, FIELD_OFFSET(NOTICE, Request.Data) + dataLength, PHONEBUS_TAG);
    if (notice == NULL) return NULL;
    notice->Owner = owner;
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

BOOLEAN RelayProgramOpenLocked(ULONG owner) {
    PLIST_ENTRY entry;
    for (entry = Bus.Programs.Flink; entry != &Bus.Programs; entry = entry->Flink) {
        if (CONTAINING_RECORD(entry, CONTROL_FILE, Link)->Owner == owner) return TRUE;
    }
    return FALSE;
}

/* Takes the IRP off its queue unless its cancel routine already runs. Lock held. */
static BOOLEAN TakeIrp(PIRP irp) {
    if (IoSetCancelRoutine(irp, NULL) == NULL) return FALSE;
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    return TRUE;
}

/* Where the notice goes: the first GET_REQUEST of its program that can take it (returned, to
 * be completed by Deliver after the lock is let go), else the queue; a notice for a program
 * that ended is dropped (*drop set, to be freed after the lock). Lock held. */
static PIRP RouteNoticeLocked(NOTICE* notice, BOOLEAN* drop) {
    PLIST_ENTRY entry, next;
    *drop = FALSE;
    if (!RelayProgramOpenLocked(notice->Owner)) {
        *drop = TRUE;
        return NULL;
    }
    for (entry = Bus.Takers.Flink; entry != &Bus.Takers; entry = next) {
        PIRP taker = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        next = entry->Flink;
        if (IRP_OWNER(taker) != notice->Owner) continue;
        if (TakeIrp(taker)) return taker;
        /* Its cancel routine waits for the lock: leave it to that. */
        RemoveEntryList(entry);
        InitializeListHead(entry);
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

/* What RouteNoticeLocked decided, done without the lock. */
static void FinishRoute(PIRP taker, NOTICE* notice, BOOLEAN drop) {
    if (taker != NULL) {
        DeliverNotice(taker, notice);
    } else if (drop) {
        ExFreePoolWithTag(notice, PHONEBUS_TAG);
    }
}

static void PostNotice(NOTICE* notice) {
    KIRQL irql;
    PIRP taker;
    BOOLEAN drop;
    if (notice == NULL) return;
    irql = BusLock();
    taker = RouteNoticeLocked(notice, &drop);
    BusUnlock(irql);
    FinishRoute(taker, notice, drop);
}

void RelayTell(ULONG kind, PHONE_CHILD* child) {
    PostNotice(NewNotice(child->Owner, kind, 0, child, 0, NULL, 0, 0));
}

static void NTAPI CancelWaiting(PDEVICE_OBJECT device, PIRP irp) {
    KIRQL irql;
    PIRP taker = NULL;
    BOOLEAN drop = FALSE;
    /* By its number alone: the file and child may be gone. */
    NOTICE* notice = NewNotice(IRP_OWNER(irp), PHONEBUS_CANCELLED,
                               (ULONG)(ULONG_PTR)IRP_ID(irp), NULL, 0, NULL, 0, 0);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irql = BusLock();
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    if (notice != NULL) taker = RouteNoticeLocked(notice, &drop);
    BusUnlock(irql);
    if (notice != NULL) FinishRoute(taker, notice, drop);
    CompleteIrp(irp, STATUS_CANCELLED, 0);
}

NTSTATUS RelayToPhone(PIRP irp, PHONE_FILE* file, ULONG kind, ULONG code, const VOID* data,
                      ULONG dataLength, ULONG outputLength) {
    PHONE_CHILD* child = file->Child;
    KIRQL irql;
    PIRP taker;
    BOOLEAN drop;
    NOTICE* notice = NewNotice(child->Owner, kind, 0, child, code, data, dataLength, outputLength);
    IRP_FILE(irp) = file;
    IRP_CHILD(irp) = child;
    SET_IRP_OWNER(irp, child->Owner);
    if (notice == NULL) {
        CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoMarkIrpPending(irp);
    irql = BusLock();
    /* Checked under the lock that the unplug clears it with: a request queued before is
     * ended by that unplug, one that comes after fails here. */
    if (!child->Present) {
        BusUnlock(irql);
        ExFreePoolWithTag(notice, PHONEBUS_TAG);
        CompleteIrp(irp, STATUS_UNSUCCESSFUL, 0);
        return STATUS_PENDING;
    }
    notice->Request.Id = ++Bus.NextId;
    IRP_ID(irp) = (PVOID)(ULONG_PTR)notice->Request.Id;
    IoSetCancelRoutine(irp, CancelWaiting);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
        BusUnlock(irql);
        ExFreePoolWithTag(notice, PHONEBUS_TAG);
        CompleteIrp(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    InsertTailList(&Bus.Waiting, &irp->Tail.Overlay.ListEntry);
    taker = RouteNoticeLocked(notice, &drop);
    BusUnlock(irql);
    FinishRoute(taker, notice, drop);
    return STATUS_PENDING;
}

NTSTATUS RelayPreparation(PHONE_FILE* file, HANDLE event, const VOID* data, ULONG dataLength) {
    PHONE_CHILD* child = file->Child;
    KIRQL irql;
    PIRP taker;
    BOOLEAN drop;
    NOTICE* notice;
    PREPARATION* preparation =
        ExAllocatePoolWithTag(NonPagedPool, sizeof(*preparation), PHONEBUS_TAG);
    if (dataLength > sizeof(ULONG)) dataLength = sizeof(ULONG);
    notice = NewNotice(child->Owner, PHONEBUS_CONTROL, 0, child, 0x222044, data, dataLength, 0);
    if (preparation == NULL || notice == NULL) {
        if (preparation != NULL) ExFreePoolWithTag(preparation, PHONEBUS_TAG);
        if (notice != NULL) ExFreePoolWithTag(notice, PHONEBUS_TAG);
        ZwClose(event);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    preparation->File = file;
    preparation->Child = child;
    preparation->Event = event;
    irql = BusLock();
    if (!child->Present) {
        BusUnlock(irql);
        ExFreePoolWithTag(preparation, PHONEBUS_TAG);
        ExFreePoolWithTag(notice, PHONEBUS_TAG);
        ZwClose(event);
        return STATUS_UNSUCCESSFUL;
    }
    preparation->Id = notice->Request.Id = ++Bus.NextId;
    InsertTailList(&Bus.Preparations, &preparation->Link);
    taker = RouteNoticeLocked(notice, &drop);
    BusUnlock(irql);
    FinishRoute(taker, notice, drop);
    return STATUS_SUCCESS;
}

/* Takes the preparations of the file (or of every file of the child) off their list, or the
 * one numbered `id` when both are NULL, into `taken`. Lock held. */
static void TakePreparations(const PHONE_CHILD* child, const PHONE_FILE* file, ULONG id,
                             PLIST_ENTRY taken) {
    PLIST_ENTRY entry, next;
    for (entry = Bus.Preparations.Flink; entry != &Bus.Preparations; entry = next) {
        PREPARATION* preparation = CONTAINING_RECORD(entry, PREPARATION, Link);
        next = entry->Flink;
        if (file != NULL ? preparation->File != file
            : child != NULL ? preparation->Child != child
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
    irql = BusLock();
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    BusUnlock(irql);
    CompleteIrp(irp, STATUS_CANCELLED, 0);
}

static ULONG ProgramOf(PIRP irp) {
    return ((CONTROL_FILE*)IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext)->Owner;
}

NTSTATUS RelayGetRequest(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG owner = ProgramOf(irp);
    PLIST_ENTRY entry;
    KIRQL irql;
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < PHONEBUS_REQUEST_HEADER) {
        return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    SET_IRP_OWNER(irp, owner);
    IoMarkIrpPending(irp);
    irql = BusLock();
    if (!RelayProgramOpenLocked(owner)) {
        BusUnlock(irql);
        CompleteIrp(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    for (entry = Bus.Notices.Flink; entry != &Bus.Notices; entry = entry->Flink) {
        NOTICE* notice = CONTAINING_RECORD(entry, NOTICE, Link);
        if (notice->Owner != owner) continue;
        RemoveEntryList(entry);
        BusUnlock(irql);
        DeliverNotice(irp, notice);
        return STATUS_PENDING;
    }
    IoSetCancelRoutine(irp, CancelTaker);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
        BusUnlock(irql);
        CompleteIrp(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    InsertTailList(&Bus.Takers, &irp->Tail.Overlay.ListEntry);
    BusUnlock(irql);
    return STATUS_PENDING;
}

NTSTATUS RelayAnswer(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const PHONEBUS_ANSWER* answer = irp->AssociatedIrp.SystemBuffer;
    ULONG owner = ProgramOf(irp);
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
    irql = BusLock();
    for (entry = Bus.Waiting.Flink; entry != &Bus.Waiting; entry = entry->Flink) {
        PIRP waiting = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if ((ULONG)(ULONG_PTR)IRP_ID(waiting) != answer->Id) continue;
        if (IRP_OWNER(waiting) == owner && TakeIrp(waiting)) found = waiting;
        break;
    }
    if (found == NULL) {
        LIST_ENTRY taken;
        InitializeListHead(&taken);
        TakePreparations(NULL, NULL, answer->Id, &taken);
        BusUnlock(irql);
        if (IsListEmpty(&taken)) return CompleteIrp(irp, STATUS_NOT_FOUND, 0);
        EndPreparations(&taken, answer->Signal != 0);
        return CompleteIrp(irp, STATUS_SUCCESS, 0);
    }
    BusUnlock(irql);

    {
        PIO_STACK_LOCATION request = IoGetCurrentIrpStackLocation(found);
        switch (request->MajorFunction) {
        case IRP_MJ_READ:
            room = request->Parameters.Read.Length;
            break;
        case IRP_MJ_DEVICE_CONTROL:
            room = request->Parameters.DeviceIoControl.OutputBufferLength;
            break;
        case IRP_MJ_WRITE:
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
    irql = BusLock();
    TakePreparations(child, file, 0, &preparations);
    for (entry = Bus.Waiting.Flink; entry != &Bus.Waiting; entry = next) {
        PIRP waiting = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        next = entry->Flink;
        if (file != NULL ? IRP_FILE(waiting) != file : IRP_CHILD(waiting) != child) continue;
        if (!TakeIrp(waiting)) continue;
        InsertTailList(&ended, &waiting->Tail.Overlay.ListEntry);
    }
    BusUnlock(irql);
    EndPreparations(&preparations, FALSE);
    while (!IsListEmpty(&ended)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&ended), IRP, Tail.Overlay.ListEntry);
        if (tell) {
            PostNotice(NewNotice(IRP_OWNER(irp), PHONEBUS_CANCELLED,
                                 (ULONG)(ULONG_PTR)IRP_ID(irp), child, 0, NULL, 0, 0));
        }
        CompleteIrp(irp, status, 0);
    }
}

/* Takes the queued notices of program `owner` (with `child`, only those of its phone) into
 * `taken`. Lock held. */
static void TakeNotices(ULONG owner, const PHONE_CHILD* child, PLIST_ENTRY taken) {
    PLIST_ENTRY entry, next;
    for (entry = Bus.Notices.Flink; entry != &Bus.Notices; entry = next) {
        NOTICE* notice = CONTAINING_RECORD(entry, NOTICE, Link);
        next = entry->Flink;
        if (notice->Owner != owner) continue;
        if (child != NULL && notice->Request.Phone != child->Phone) continue;
        RemoveEntryList(entry);
        InsertTailList(taken, entry);
    }
}

static void FreeNotices(PLIST_ENTRY taken) {
    while (!IsListEmpty(taken)) {
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(taken), NOTICE, Link), PHONEBUS_TAG);
    }
}

void RelayForgetPhone(const PHONE_CHILD* child) {
    LIST_ENTRY dropped;
    KIRQL irql;
    InitializeListHead(&dropped);
    irql = BusLock();
    TakeNotices(child->Owner, child, &dropped);
    BusUnlock(irql);
    FreeNotices(&dropped);
}

void RelayProgramStarted(CONTROL_FILE* program) {
    KIRQL irql = BusLock();
    InsertTailList(&Bus.Programs, &program->Link);
    BusUnlock(irql);
}

BOOLEAN RelayProgramEnded(CONTROL_FILE* program) {
    LIST_ENTRY ended, dropped;
    PLIST_ENTRY entry, next;
    KIRQL irql;
    BOOLEAN first;

    InitializeListHead(&ended);
    InitializeListHead(&dropped);
    irql = BusLock();
    first = !program->Ended;
    if (first) {
        program->Ended = TRUE;
        RemoveEntryList(&program->Link);
        for (entry = Bus.Takers.Flink; entry != &Bus.Takers; entry = next) {
            PIRP taker = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
            next = entry->Flink;
            if (IRP_OWNER(taker) != program->Owner || !TakeIrp(taker)) continue;
            InsertTailList(&ended, &taker->Tail.Overlay.ListEntry);
        }
        TakeNotices(program->Owner, NULL, &dropped);
    }
    BusUnlock(irql);
    FreeNotices(&dropped);
    while (!IsListEmpty(&ended)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&ended), IRP, Tail.Overlay.ListEntry);
        CompleteIrp(irp, STATUS_CANCELLED, 0);
    }
    return first;
}
