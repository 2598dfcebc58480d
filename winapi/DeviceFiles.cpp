// Device files: opening driver interfaces, reads, writes and control requests, synchronous
// and overlapped, with the system's completion rules. A request that starts writes
// STATUS_PENDING into its OVERLAPPED and resets its event; its completion writes the buffer,
// then status and count, then signals. A request the driver fails at once leaves the
// OVERLAPPED and the event as they were, as the system does for a synchronous failure.
#include <cstring>
#include <utility>

#include "seam/DeviceIo.h"
#include "seam/PhoneDriver.h"
#include "winapi/detail/Events.h"
#include "winapi/detail/ThreadEnd.h"
#include "winapi/kernel.h"

namespace winapi::detail {
namespace {

constexpr ULONG_PTR StatusSuccess = 0;
constexpr ULONG_PTR StatusCancelled = 0xC0000120;
constexpr ULONG_PTR StatusUnsuccessful = 0xC0000001;
constexpr ULONG_PTR StatusWin32Facility = 0xC0070000;  // carries a Win32 error in its low word

ULONG_PTR StatusOfError(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS:
            return StatusSuccess;
        case ERROR_OPERATION_ABORTED:
            return StatusCancelled;
        case ERROR_GEN_FAILURE:
            return StatusUnsuccessful;
        default:
            return StatusWin32Facility | (error & 0xFFFF);
    }
}

DWORD ErrorOfStatus(ULONG_PTR status) {
    switch (status) {
        case StatusSuccess:
            return ERROR_SUCCESS;
        case StatusCancelled:
            return ERROR_OPERATION_ABORTED;
        case StatusUnsuccessful:
            return ERROR_GEN_FAILURE;
        default:
            return static_cast<DWORD>(status & 0xFFFF);
    }
}

// The low bit of hEvent only asks that no completion port be told; it is not the handle.
HANDLE EventOf(const OVERLAPPED* overlapped) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(overlapped->hEvent) &
                                    ~std::uintptr_t{1});
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// A thread that issued a request: its end cancels what it left pending, also when the
// thread was not made by CreateThread.
struct IoIssuer {
    DWORD Thread = 0;
    ~IoIssuer() { End(); }
    void End() {
        if (Thread != 0) sim::detail::EndThreadRequests(std::exchange(Thread, 0));
    }
};
thread_local IoIssuer Issuer;

std::shared_ptr<IoRequest> NewRequest(sim::RequestKind kind, std::shared_ptr<DeviceFile> file,
                                      OVERLAPPED* overlapped) {
    auto request = std::make_shared<IoRequest>();
    request->Kind = kind;
    request->File = std::move(file);
    request->Thread = GetCurrentThreadId();
    Issuer.Thread = request->Thread;
    request->Overlapped = overlapped;
    return request;
}

// Starts the request and, unless it is asynchronous and pending, gives its outcome.
BOOL Issue(const std::shared_ptr<IoRequest>& request, LPDWORD transferred) {
    OVERLAPPED* overlapped = request->Overlapped;
    const bool asynchronous = request->File->Overlapped && overlapped;
    if (!overlapped && !transferred) return Fail(ERROR_INVALID_PARAMETER);
    if (transferred) *transferred = 0;
    if (overlapped && overlapped->hEvent) {
        request->Event = EventReference(EventOf(overlapped));
        if (!request->Event.Valid()) return Fail(ERROR_INVALID_HANDLE);
        request->Event.Reset();
    }
    {
        std::lock_guard lock(WaitMutex());
        request->File->Signaled = false;
        if (overlapped) {
            overlapped->Internal = STATUS_PENDING;
            overlapped->InternalHigh = 0;
        }
    }
    const sim::detail::Submission submitted = sim::detail::Submit(request);
    if (submitted.How == sim::detail::Submission::Failed) return Fail(submitted.Error);
    if (asynchronous && submitted.How == sim::detail::Submission::Pending) {
        return Fail(ERROR_IO_PENDING);
    }
    std::unique_lock lock(request->Lock);
    request->Finished.wait(lock, [&] { return request->Done; });
    if (transferred) *transferred = request->Bytes;
    return request->Error == ERROR_SUCCESS ? TRUE : Fail(request->Error);
}

}  // namespace

void EndThreadIo() {
    Issuer.End();
}

EventReference::EventReference(HANDLE event) : Object(LookupHandle(event)) {}

void EventReference::Set() const {
    if (Object) SetEventObject(*Object, true);
}

void EventReference::Reset() const {
    if (Object) SetEventObject(*Object, false);
}

void DeviceFile::OnHandleClosed() {
    sim::detail::DetachFile(*this);
}

void CompleteRequest(IoRequest& request, DWORD error, const BYTE* data, DWORD bytes) {
    if (data && bytes > 0) std::memcpy(request.Output, data, bytes);
    {
        SignalScope scope;
        // What the driver wrote, to whoever sees the outcome through the file or OVERLAPPED.
        ReleaseTo(*request.File);
        if (request.Overlapped) {
            ReleaseTo(request.Overlapped);
            request.Overlapped->InternalHigh = bytes;
            request.Overlapped->Internal = StatusOfError(error);
        }
        request.File->Signaled = true;
        scope.Wake(request.File->Waiters);
    }
    request.Event.Set();
    {
        std::lock_guard lock(request.Lock);
        request.Done = true;
        request.Error = error;
        request.Bytes = bytes;
    }
    request.Finished.notify_all();
}

}  // namespace winapi::detail

using namespace winapi::detail;

HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD shareMode,
                          LPSECURITY_ATTRIBUTES attributes, DWORD disposition, DWORD flags,
                          HANDLE templateFile) {
    if (!path) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (disposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto file =
        std::make_shared<DeviceFile>(access, shareMode, (flags & FILE_FLAG_OVERLAPPED) != 0);
    const DWORD error = sim::detail::AttachFile(path, file);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(std::move(file));
}

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD length, LPDWORD transferred,
                     LPOVERLAPPED overlapped) {
    auto device = LookupHandleAs<DeviceFile>(file);
    if (!device) return Fail(ERROR_INVALID_HANDLE);
    if (!(device->Access & GENERIC_READ)) return Fail(ERROR_ACCESS_DENIED);
    if (!buffer && length > 0) return Fail(ERROR_INVALID_USER_BUFFER);
    auto request = NewRequest(sim::RequestKind::Read, std::move(device), overlapped);
    request->Output = static_cast<BYTE*>(buffer);
    request->OutputLength = length;
    return Issue(request, transferred);
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD length, LPDWORD transferred,
                      LPOVERLAPPED overlapped) {
    auto device = LookupHandleAs<DeviceFile>(file);
    if (!device) return Fail(ERROR_INVALID_HANDLE);
    if (!(device->Access & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
    if (!buffer && length > 0) return Fail(ERROR_INVALID_USER_BUFFER);
    auto request = NewRequest(sim::RequestKind::Write, std::move(device), overlapped);
    request->Data = static_cast<const BYTE*>(buffer);
    request->DataLength = length;
    return Issue(request, transferred);
}

BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD inputLength,
                            LPVOID output, DWORD outputLength, LPDWORD returned,
                            LPOVERLAPPED overlapped) {
    auto file = LookupHandleAs<DeviceFile>(device);
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    if ((!input && inputLength > 0) || (!output && outputLength > 0)) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    auto request = NewRequest(sim::RequestKind::Control, std::move(file), overlapped);
    request->Code = code;
    if (inputLength > 0) {
        const BYTE* bytes = static_cast<const BYTE*>(input);
        request->Input.assign(bytes, bytes + inputLength);
    }
    request->Output = static_cast<BYTE*>(output);
    request->OutputLength = outputLength;
    return Issue(request, returned);
}

BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred,
                                BOOL wait) {
    // The file is looked at only when there is no event to wait on, as on Windows, so a
    // finished request can be read after its file was closed.
    if (!overlapped) return Fail(ERROR_INVALID_PARAMETER);
    ULONG_PTR status;
    ULONG_PTR bytes;
    for (;;) {
        {
            std::lock_guard lock(WaitMutex());
            status = overlapped->Internal;
            bytes = overlapped->InternalHigh;
            if (status != STATUS_PENDING) AcquireFrom(overlapped);
        }
        if (status != STATUS_PENDING) break;
        if (!wait) return Fail(ERROR_IO_INCOMPLETE);
        HANDLE waitOn = overlapped->hEvent ? EventOf(overlapped) : file;
        if (WaitForSingleObject(waitOn, INFINITE) == WAIT_FAILED) return FALSE;
    }
    if (transferred) *transferred = static_cast<DWORD>(bytes);
    const DWORD error = ErrorOfStatus(status);
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

BOOL WINAPI CancelIo(HANDLE file) {
    auto device = LookupHandleAs<DeviceFile>(file);
    if (!device) return Fail(ERROR_INVALID_HANDLE);
    (void)sim::detail::CancelRequests(*device, GetCurrentThreadId(), nullptr);
    return TRUE;
}

BOOL WINAPI CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
    auto device = LookupHandleAs<DeviceFile>(file);
    if (!device) return Fail(ERROR_INVALID_HANDLE);
    if (!sim::detail::CancelRequests(*device, 0, overlapped)) return Fail(ERROR_NOT_FOUND);
    return TRUE;
}
