// The reader and control threads of a USB connection. Each holds the connection and its own
// reference to the open (the file and the stop event) from start to end, and cancels and
// drains its own request before it lets them go.
#include <cstdint>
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
    const HANDLE stop = start.Link->StopEvent.get();
    bool firstData = start.IncomingMode;
    enum class Step { Stop, Lost, Read, Nothing };
    while (!Signalled(stop, 0)) {
        Step step = Step::Nothing;
        {
            // The file is held for the read only: a Close from inside a frame finds it free.
            const std::shared_ptr<CFile> file = UseFile(*start.Link);
            if (!file) return;
            if (!request.Read(file->Handle.get(), ReadSize)) {
                const DWORD error = request.Error();
                if (error == ERROR_INVALID_HANDLE) step = Step::Stop;
                if (error == ERROR_GEN_FAILURE) step = Step::Lost;
            } else {
                if (request.Pending()) {
                    const auto outcome = request.Wait(INFINITE, stop);
                    if (outcome == COverlappedRequest::Outcome::Interrupted) return;
                    if (outcome == COverlappedRequest::Outcome::Failed &&
                        request.Error() == ERROR_GEN_FAILURE) {
                        step = Step::Lost;
                    }
                }
                if (step == Step::Nothing && request.Error() == ERROR_SUCCESS &&
                    request.Transferred() > 0) {
                    step = Step::Read;
                }
            }
        }
        if (step == Step::Stop) return;
        if (step == Step::Lost) return ReportLost(start);
        if (step == Step::Nothing) {
            if (Signalled(stop, ReadRetryMs)) return;
            continue;
        }
        if (firstData) {
            firstData = false;
            (void)OnIncomingData(start.Service);
        }
        // The next read overwrites what the parser took: nothing to clear.
        ParseInput(request.Transferred(), request.Buffer());
    }
}

void CConnectionImpl::ReportLost(const CThreadStart& start) {
    // The failed read and the removal event may both see the loss: the other connections
    // hear it once, and the gate lets the open's loss reach the host once.
    if (start.Link->LossBroadcast.exchange(true)) return;
    CWaitBudget unbounded(INFINITE);
    OnConnectionLost(start.Link->Open, unbounded);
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
    {
        // The file is held for the registration only.
        const std::shared_ptr<CFile> file = UseFile(*start.Link);
        if (!file || !request->Control(file->Handle.get(), IOCTL_USBPHONE_REGISTER_REMOVAL_EVENT,
                                       &value, sizeof value, 0)) {
            return 0;
        }
        // A driver that holds the registration pending: wait for its answer or the stop
        // (which cancels and drains the request on this thread).
        if (request->Pending() &&
            request->Wait(INFINITE, stop) != COverlappedRequest::Outcome::Completed) {
            return 0;
        }
        if (request->Error() != ERROR_SUCCESS) return 0;
    }
    const HANDLE events[2] = {stop, removed};
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return 0;
    // The phone is gone: later writes fail, the reader stops, and the file closes once the
    // reader has let go of it.
    (void)EndLink(start.Link.get());
    ReportLost(start);
    return 0;
}
