// The reader thread of a USB connection: the removal registration, overlapped reads into the
// frame parser, and the loss. It holds the connection and its own reference to the open (the
// file and the stop and removal events) from start to end, and cancels and drains its own
// requests before it lets them go.
#include <cstdint>
#include <memory>

#include "module/Failure.h"
#include "module/ImageHold.h"
#include "platform/PhoneDriver.h"
#include "streams/ConnectionImpl.h"
#include "streams/Registries.h"

DWORD WINAPI CConnectionImpl::ReaderThreadMain(LPVOID parameter) {
    CImageHold image;
    std::unique_ptr<CThreadStart> start(static_cast<CThreadStart*>(parameter));
    CConnectionImpl* self = start->Connection;
    self->ReaderThreadId = GetCurrentThreadId();
    start->Link->Reader = GetCurrentThreadId();
    SwallowingBoundary([&] { self->ReadLoop(*start); });
    // Also after a failure: the registration is cancelled on the thread that issued it.
    DropRegistration(*start->Link);
    self->ReaderRunning.store(false, std::memory_order_release);
    start.reset();       // the last user of the open closes its file
    self->LeaveThreadHold();  // may free the connection: nothing of it is touched after this
    return image.EndThread(0);
}

void CConnectionImpl::RegisterRemoval(CLink& link) {
    // The open owns the event, so the handle value stays its own for as long as the driver
    // may signal it.
    const HANDLE removed = link.RemovalEvent.get();
    if (removed == nullptr) return;
    const DWORD value = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(removed));
    auto request = std::make_unique<COverlappedRequest>(0);
    std::shared_ptr<CFile> file = UseFile(link);
    // Refused (a pipe refuses it) or answered at once: the request ends here. A failed
    // registration leaves the loss to the failed read.
    if (!file || !request->Control(file->Handle.get(), IOCTL_USBPHONE_REGISTER_REMOVAL_EVENT,
                                   &value, sizeof value, 0) ||
        !request->Pending()) {
        return;
    }
    link.Registration.Request = std::move(request);
    link.Registration.File = std::move(file);
}

CConnectionImpl::Wake CConnectionImpl::WaitOpen(CLink& link, HANDLE read, DWORD milliseconds) {
    for (;;) {
        // Stop and removal first: a read that completes as the open ends is not delivered.
        HANDLE handles[4];
        Wake wakes[3];
        DWORD ends = 0;
        auto add = [&](HANDLE handle, Wake wake) {
            if (handle == nullptr) return;
            handles[ends] = handle;
            wakes[ends++] = wake;
        };
        add(link.StopEvent.get(), Wake::Stop);
        add(link.RemovalEvent.get(), Wake::Removed);
        add(read, Wake::Read);
        // Last, and no end of the wait: the driver's answer to the registration.
        COverlappedRequest* registration = link.Registration.Request.get();
        const DWORD count = registration != nullptr ? ends + 1 : ends;
        if (registration != nullptr) handles[ends] = registration->Event();
        const DWORD result = WaitForMultipleObjects(count, handles, FALSE, milliseconds);
        if (result < WAIT_OBJECT_0 + ends) return wakes[result - WAIT_OBJECT_0];
        if (registration == nullptr || result != WAIT_OBJECT_0 + ends) return Wake::TimedOut;
        // Whatever the driver said, the request and its file go; the wait goes on.
        (void)registration->Collect();
        link.Registration = {};
    }
}

void CConnectionImpl::DropRegistration(CLink& link) noexcept {
    if (link.Registration.Request) link.Registration.Request->Cancel();
    link.Registration = {};
}

void CConnectionImpl::ReadLoop(const CThreadStart& start) {
    CLink& link = *start.Link;
    // The request block and its buffer outlive the read: a read still pending when the loop
    // ends is cancelled and drained here, on the thread that issued it.
    COverlappedRequest request(ReadSize);
    RegisterRemoval(link);
    bool firstData = start.IncomingMode;
    enum class Step { Stop, Lost, Removed, Read, Nothing };
    for (;;) {
        // An open that ended while the last frames were in the host reads no more.
        Step step = Step::Nothing;
        switch (WaitOpen(link, nullptr, 0)) {
            case Wake::Stop:
                return;
            case Wake::Removed:
                step = Step::Removed;
                break;
            default:
                break;
        }
        if (step == Step::Nothing) {
            // The read's own hold on the file: a Close from inside a frame finds it free.
            const std::shared_ptr<CFile> file = UseFile(link);
            if (!file) return;
            if (!request.Read(file->Handle.get(), ReadSize)) {
                const DWORD error = request.Error();
                if (error == ERROR_INVALID_HANDLE) step = Step::Stop;
                if (error == ERROR_GEN_FAILURE) step = Step::Lost;
            } else if (request.Pending()) {
                switch (WaitOpen(link, request.Event(), INFINITE)) {
                    case Wake::Read:
                        if (request.Collect() == COverlappedRequest::Outcome::Failed &&
                            request.Error() == ERROR_GEN_FAILURE) {
                            step = Step::Lost;
                        }
                        break;
                    case Wake::Removed:
                        request.Cancel();
                        step = Step::Removed;
                        break;
                    default:
                        request.Cancel();
                        step = Step::Stop;
                        break;
                }
            }
            if (step == Step::Nothing && request.Error() == ERROR_SUCCESS &&
                request.Transferred() > 0) {
                step = Step::Read;
            }
        }
        if (step == Step::Nothing) {
            const Wake wake = WaitOpen(link, nullptr, ReadRetryMs);
            if (wake == Wake::Stop) step = Step::Stop;
            if (wake == Wake::Removed) step = Step::Removed;
        }
        switch (step) {
            case Step::Stop:
                return;
            case Step::Removed:
                // The phone is gone: later writes fail, and the file closes once this thread
                // has let go of it.
                (void)EndLink(&link);
                [[fallthrough]];
            case Step::Lost:
                DropRegistration(link);
                return ReportLost(start);
            case Step::Nothing:
                continue;
            case Step::Read:
                break;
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
