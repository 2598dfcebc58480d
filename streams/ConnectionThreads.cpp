// The reader and control threads of a USB connection. Each holds the connection and its own
// reference to the open (the file and the stop event) from start to end, and cancels and
// drains its own request before it lets them go.
#include <cstdint>
#include <cstring>
#include <memory>

#include "module/Failure.h"
#include "platform/PhoneDriver.h"
#include "streams/ConnectionImpl.h"
#include "streams/Registries.h"

namespace {

constexpr DWORD OutOfMemoryExit = 0x8007000E;

bool Signalled(HANDLE event, DWORD milliseconds) {
    return WaitForSingleObject(event, milliseconds) == WAIT_OBJECT_0;
}

}  // namespace

DWORD WINAPI CConnectionImpl::ReaderThreadMain(LPVOID parameter) {
    std::unique_ptr<CThreadStart> start(static_cast<CThreadStart*>(parameter));
    CConnectionImpl* self = start->Connection;
    self->ReaderThreadId = GetCurrentThreadId();
    SwallowingBoundary([&] { self->ReadLoop(*start); });
    self->ReaderRunning.store(false, std::memory_order_release);
    start.reset();       // the last user of the open closes its file
    self->LeaveThreadHold();  // may free the connection: nothing of it is touched after this
    return 0;
}

void CConnectionImpl::ReadLoop(const CThreadStart& start) {
    // The request block and its buffer outlive the read: a read still pending when the loop
    // ends is cancelled and drained here, on the thread that issued it.
    COverlappedRequest request(ReadSize);
    const HANDLE file = start.Link->File.get();
    const HANDLE stop = start.Link->StopEvent.get();
    bool firstData = start.IncomingMode;
    while (!Signalled(stop, 0)) {
        bool read = false;
        if (!request.Read(file, ReadSize)) {
            const DWORD error = request.Error();
            if (error == ERROR_INVALID_HANDLE) return;
            if (error == ERROR_GEN_FAILURE) return ReportLost(start);
        } else {
            if (request.Pending()) {
                const auto outcome = request.Wait(INFINITE, stop);
                if (outcome == COverlappedRequest::Outcome::Interrupted) return;
                if (outcome == COverlappedRequest::Outcome::Failed &&
                    request.Error() == ERROR_GEN_FAILURE) {
                    return ReportLost(start);
                }
            }
            read = request.Error() == ERROR_SUCCESS;
        }
        const DWORD count = read ? request.Transferred() : 0;
        if (count == 0) {
            if (Signalled(stop, ReadRetryMs)) return;
            continue;
        }
        if (firstData) {
            firstData = false;
            (void)OnIncomingData(start.Service);
        }
        ParseInput(count, request.Buffer());
        std::memset(request.Buffer(), 0, count);  // the rest of the buffer is still zero
    }
}

void CConnectionImpl::ReportLost(const CThreadStart& start) {
    // The failed read and the removal event may both see the loss: the host hears it once.
    if (start.Link->LossReported.exchange(true)) return;
    OnConnectionLost();
    DEVICE_DESCRIPTION description = start.Description;
    (void)BroadcastConnectionLost(&description);
}

DWORD WINAPI CConnectionImpl::ControlThreadMain(LPVOID parameter) {
    std::unique_ptr<CThreadStart> start(static_cast<CThreadStart*>(parameter));
    CConnectionImpl* self = start->Connection;
    self->ControlThreadId = GetCurrentThreadId();
    DWORD exitCode = 0;
    SwallowingBoundary([&] { exitCode = self->WatchRemoval(*start); });
    start.reset();
    self->LeaveThreadHold();  // may free the connection
    return exitCode;
}

DWORD CConnectionImpl::WatchRemoval(const CThreadStart& start) {
    std::unique_ptr<COverlappedRequest> request;
    if (!SwallowingBoundary([&] { request = std::make_unique<COverlappedRequest>(0); })) {
        return OutOfMemoryExit;
    }
    // The open owns the event, so the handle value stays its own for as long as the driver
    // may signal it.
    const HANDLE removed = start.Link->RemovalEvent.get();
    if (removed == nullptr) return OutOfMemoryExit;
    const HANDLE stop = start.Link->StopEvent.get();
    const DWORD value = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(removed));
    if (!request->Control(start.Link->File.get(), IOCTL_USBPHONE_REGISTER_REMOVAL_EVENT, &value,
                          sizeof value, 0)) {
        return 0;
    }
    // A driver that holds the registration pending: wait for its answer or the stop (which
    // cancels and drains the request on this thread).
    if (request->Pending() &&
        request->Wait(INFINITE, stop) != COverlappedRequest::Outcome::Completed) {
        return 0;
    }
    if (request->Error() != ERROR_SUCCESS) return 0;
    const HANDLE events[2] = {stop, removed};
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return 0;
    // The phone is gone: later writes fail, the reader stops, and the file closes once the
    // reader has let go of it.
    (void)EndLink(start.Link.get());
    ReportLost(start);
    return 0;
}
