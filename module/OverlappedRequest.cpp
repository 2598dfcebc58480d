#include "module/OverlappedRequest.h"

#include <cstring>
#include <new>

#include "module/Failure.h"
#include "module/Owners.h"
#include "platform/LastError.h"

struct COverlappedRequest::Block {
    OVERLAPPED Overlapped{};
    UniqueHandle Event;
    std::unique_ptr<BYTE[]> Data;
};

COverlappedRequest::COverlappedRequest(DWORD bufferSize) : Size(bufferSize) {
    auto block = std::unique_ptr<Block>(new (std::nothrow) Block);
    if (!block) ThrowResult(E_OUTOFMEMORY);
    if (bufferSize > 0) {
        block->Data.reset(new (std::nothrow) BYTE[bufferSize]());
        if (!block->Data) ThrowResult(E_OUTOFMEMORY);
    }
    block->Event.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!block->Event) {
        const DWORD error = GetLastError();
        ThrowResult(error ? HRESULT_FROM_WIN32(error) : E_FAIL);
    }
    State = std::move(block);
}

COverlappedRequest::~COverlappedRequest() {
    Cancel();
}

BYTE* COverlappedRequest::Buffer() noexcept {
    return State ? State->Data.get() : nullptr;
}

HANDLE COverlappedRequest::Event() const noexcept {
    return State ? State->Event.get() : nullptr;
}

bool COverlappedRequest::Control(HANDLE file, DWORD code, const void* input, DWORD inputLength,
                                 DWORD outputLength) {
    if (!State || Pending() || outputLength > Size) {
        LastError = State ? ERROR_INVALID_PARAMETER : ERROR_OPERATION_ABORTED;
        return false;
    }
    File = file;
    std::memset(&State->Overlapped, 0, sizeof(State->Overlapped));
    State->Overlapped.hEvent = State->Event.get();
    ResetEvent(State->Event.get());
    DWORD returned = 0;
    return Started_(DeviceIoControl(file, code, const_cast<void*>(input), inputLength,
                                    outputLength ? State->Data.get() : nullptr, outputLength,
                                    &returned, &State->Overlapped));
}

bool COverlappedRequest::Read(HANDLE file, DWORD length) {
    if (!State || Pending() || length > Size) {
        LastError = State ? ERROR_INVALID_PARAMETER : ERROR_OPERATION_ABORTED;
        return false;
    }
    File = file;
    std::memset(&State->Overlapped, 0, sizeof(State->Overlapped));
    State->Overlapped.hEvent = State->Event.get();
    ResetEvent(State->Event.get());
    DWORD read = 0;
    return Started_(ReadFile(file, State->Data.get(), length, &read, &State->Overlapped));
}

bool COverlappedRequest::Write(HANDLE file, const void* data, DWORD length) {
    if (!State || Pending() || length > Size || (!data && length > 0)) {
        LastError = State ? ERROR_INVALID_PARAMETER : ERROR_OPERATION_ABORTED;
        return false;
    }
    File = file;
    if (length > 0) std::memcpy(State->Data.get(), data, length);
    std::memset(&State->Overlapped, 0, sizeof(State->Overlapped));
    State->Overlapped.hEvent = State->Event.get();
    ResetEvent(State->Event.get());
    DWORD written = 0;
    return Started_(WriteFile(file, State->Data.get(), length, &written, &State->Overlapped));
}

bool COverlappedRequest::Started_(BOOL issued) {
    Bytes = 0;
    CancelAsked = false;
    if (!issued && GetLastError() != ERROR_IO_PENDING) {
        // Failed at once: the system never took the request, nothing is left in flight.
        LastError = FailedCallError();
        Started = false;
        Ended = false;
        return false;
    }
    Started = true;
    Ended = false;
    LastError = ERROR_SUCCESS;
    // A request that completed at once has written its OVERLAPPED already.
    if (issued) Finish(GetOverlappedResult(File, &State->Overlapped, &Bytes, FALSE));
    return true;
}

void COverlappedRequest::Finish(BOOL result) {
    Ended = true;
    if (result) {
        LastError = ERROR_SUCCESS;
        return;
    }
    LastError = FailedCallError();
}

COverlappedRequest::Outcome COverlappedRequest::Wait(DWORD milliseconds, HANDLE interrupt) {
    if (!State || !Started) {
        LastError = State ? ERROR_INVALID_FUNCTION : ERROR_OPERATION_ABORTED;
        return Outcome::Failed;
    }
    if (!Ended) {
        const HANDLE handles[2] = {State->Event.get(), interrupt};
        const DWORD result =
            WaitForMultipleObjects(interrupt ? 2 : 1, handles, FALSE, milliseconds);
        if (result == WAIT_OBJECT_0) {
            Finish(GetOverlappedResult(File, &State->Overlapped, &Bytes, FALSE));
        } else {
            const DWORD error = FailedCallError();
            Cancel();
            if (result == WAIT_OBJECT_0 + 1) return Outcome::Interrupted;
            if (result == WAIT_TIMEOUT) return Outcome::TimedOut;
            LastError = error;
            return Outcome::Failed;
        }
    }
    return LastError == ERROR_SUCCESS ? Outcome::Completed : Outcome::Failed;
}

COverlappedRequest::Outcome COverlappedRequest::Collect() {
    if (!State || !Started) {
        LastError = State ? ERROR_INVALID_FUNCTION : ERROR_OPERATION_ABORTED;
        return Outcome::Failed;
    }
    if (!Ended) Finish(GetOverlappedResult(File, &State->Overlapped, &Bytes, FALSE));
    return LastError == ERROR_SUCCESS ? Outcome::Completed : Outcome::Failed;
}

void COverlappedRequest::CancelNoWait() noexcept {
    if (!State || !Pending()) return;
    const CLastErrorKeeper keep;
    (void)CancelIoEx(File, &State->Overlapped);
    CancelAsked = true;
    if (WaitForSingleObject(State->Event.get(), 0) == WAIT_OBJECT_0) {
        Finish(GetOverlappedResult(File, &State->Overlapped, &Bytes, FALSE));
    }
}

void COverlappedRequest::Cancel() noexcept {
    if (!State || !Pending()) return;
    const CLastErrorKeeper keep;
    if (!CancelAsked) (void)CancelIoEx(File, &State->Overlapped);
    if (WaitForSingleObject(State->Event.get(), CancelLimit) == WAIT_OBJECT_0) {
        if (CancelAsked) {
            // The file may be closed by now: the outcome is not asked of it.
            Ended = true;
            LastError = ERROR_OPERATION_ABORTED;
        } else {
            Finish(GetOverlappedResult(File, &State->Overlapped, &Bytes, FALSE));
        }
    } else {
        // The driver never completed the cancelled request: it may still write the block.
        (void)State.release();
        Ended = true;
        LastError = ERROR_OPERATION_ABORTED;
    }
}
