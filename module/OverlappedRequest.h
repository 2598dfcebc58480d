// One driver request in flight, owned: its OVERLAPPED, its manual-reset event and its buffer
// live in one block that outlives the request. The kernel may write the OVERLAPPED and the
// buffer until the request has completed, and cancelling only asks for completion, so the
// block goes away only after the completion was seen; a request that does not complete even
// after cancellation keeps its block for ever rather than freeing memory the kernel still owns.
//
// Thread: one owner at a time, not necessarily the thread that issued the request: a request
// is cancelled by its own OVERLAPPED (CancelIoEx), so any thread may collect or cancel it (a
// timeout, an interruption, the destructor). The issuing thread must not end while its request
// is pending, since the system cancels a thread's requests when it ends. The file must be
// opened with FILE_FLAG_OVERLAPPED, otherwise the issuing call itself blocks until the driver
// answers. No lock is taken.
#pragma once

#include <memory>

#include "platform/win32.h"

class COverlappedRequest {
public:
    enum class Outcome { Completed, Failed, TimedOut, Interrupted };

    // Time a cancelled request is given to complete before its block is kept for ever.
    static constexpr DWORD CancelLimit = 5000;

    // Throws E_OUTOFMEMORY, or the failure of the event's creation as an HRESULT.
    explicit COverlappedRequest(DWORD bufferSize);
    // Cancels and drains a request still pending (may block up to CancelLimit).
    ~COverlappedRequest();
    COverlappedRequest(const COverlappedRequest&) = delete;
    COverlappedRequest& operator=(const COverlappedRequest&) = delete;

    // Start a request on `file`. True when it completed at once or is pending; false when it
    // failed at once (Error() says why). The previous request must have ended. Never blocks
    // on an overlapped file.
    bool Control(HANDLE file, DWORD code, const void* input, DWORD inputLength,
                 DWORD outputLength);
    bool Read(HANDLE file, DWORD length);
    // Copies `length` bytes (at most BufferSize()) into the block before the request starts.
    bool Write(HANDLE file, const void* data, DWORD length);

    // Waits up to `milliseconds` for the request started last, and for `interrupt` when it is
    // given. On a timeout, an interruption or a failed wait the request is cancelled and
    // drained before the call returns. Blocks the caller.
    Outcome Wait(DWORD milliseconds, HANDLE interrupt = nullptr);
    // For a caller that waits on the request's Event() together with handles of its own:
    // once its wait saw the event signalled, the request's outcome, without waiting again.
    Outcome Collect();
    // Cancels a pending request and waits for its completion (at most CancelLimit).
    void Cancel() noexcept;
    // Asks for the cancellation of a pending request and returns at once, for a caller that
    // must not wait for the driver. The request stays pending until Cancel (or the
    // destructor) sees it end; that wait no longer touches the file, which may be closed by
    // then.
    void CancelNoWait() noexcept;

    bool Pending() const noexcept { return Started && !Ended; }
    // After Completed: the bytes the request transferred. After Failed: its error.
    DWORD Transferred() const noexcept { return Bytes; }
    DWORD Error() const noexcept { return LastError; }
    BYTE* Buffer() noexcept;
    DWORD BufferSize() const noexcept { return Size; }
    // The request's event: signalled when it completes (manual-reset).
    HANDLE Event() const noexcept;

private:
    struct Block;
    bool Started_(BOOL issued);
    void Finish(BOOL result);

    std::unique_ptr<Block> State;
    DWORD Size;
    HANDLE File = INVALID_HANDLE_VALUE;
    bool Started = false;
    bool Ended = false;
    bool CancelAsked = false;  // CancelNoWait ran: the file is not used again
    DWORD Bytes = 0;
    DWORD LastError = ERROR_SUCCESS;
};
