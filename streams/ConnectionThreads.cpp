#include "streams/ConnectionReader.h"

#include <cstdint>
#include <utility>

#include "module/Failure.h"
#include "platform/PhoneDriver.h"
#include "streams/Registries.h"

CConnectionImpl::CReader::CReader(CConnectionImpl& connection, std::shared_ptr<CLink> link,
                                  const DEVICE_DESCRIPTION& description, DWORD service,
                                  bool incomingMode)
    : Connection(connection),
      Link(std::move(link)),
      Description(description),
      Service(service),
      FirstData(incomingMode),
      Request(ReadSize) {}

void CConnectionImpl::CReader::Waits(CWaits& waits) noexcept {
    CLink& link = *Link;
    waits.Timed = Timed;
    waits.Deadline = RetryAt;
    // A loss that waits for a thread waits for its deadline alone: the open's events stay
    // signalled once it ended.
    if (LossDue) return;
    auto add = [&waits](HANDLE handle) {
        if (handle != nullptr) waits.Handles[waits.Count++] = handle;
    };
    add(link.StopEvent.get());
    add(link.RemovalEvent.get());
    if (Request.Pending()) add(Request.Event());
    if (link.Registration.Request) add(link.Registration.Request->Event());
    if (!Registered) waits.Due = true;
}

bool CConnectionImpl::CReader::Serve(CReaderTurn& turn) noexcept {
    const DWORD self = GetCurrentThreadId();
    Link->End->Serving = self;
    Connection.ReaderThreadId = self;
    bool again = false;
    (void)SwallowingBoundary([&] { again = Turn(turn); });
    Connection.ReaderThreadId = 0;
    Link->End->Serving = 0;
    return again;
}

void CConnectionImpl::CReader::Retry() noexcept {
    Timed = true;
    RetryAt = GetTickCount() + ReadRetryMs;
}

void CConnectionImpl::CReader::RegisterRemoval(CReaderTurn& turn) {
    CLink& link = *Link;
    // The open owns the event, so the handle value stays its own for as long as the driver
    // may signal it.
    const HANDLE removed = link.RemovalEvent.get();
    if (removed == nullptr) return;
    const DWORD value = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(removed));
    auto request = std::make_unique<COverlappedRequest>(0);
    std::shared_ptr<CFile> file = Connection.UseFile(link);
    // Refused (a pipe refuses it) or answered at once: the request ends here. A failed
    // registration leaves the loss to the failed read.
    if (!file || !request->Control(file->Handle.get(), IOCTL_USBPHONE_REGISTER_REMOVAL_EVENT,
                                   &value, sizeof value, 0) ||
        !request->Pending()) {
        return;
    }
    turn.Issued().Add();
    link.Registration.Request = std::move(request);
    link.Registration.File = std::move(file);
    link.Registration.Issuer = &turn.Issued();
}

CConnectionImpl::CReader::End CConnectionImpl::CReader::OpenEnded() {
    CLink& link = *Link;
    for (;;) {
        // Stop and removal first: a read that completes as the open ends is not delivered.
        HANDLE handles[3];
        End ends[2];
        DWORD count = 0;
        auto add = [&](HANDLE handle, End end) {
            if (handle == nullptr) return;
            handles[count] = handle;
            ends[count++] = end;
        };
        add(link.StopEvent.get(), End::Stop);
        add(link.RemovalEvent.get(), End::Removed);
        const DWORD endCount = count;
        COverlappedRequest* registration = link.Registration.Request.get();
        if (registration != nullptr) handles[count++] = registration->Event();
        const DWORD result = WaitForMultipleObjects(count, handles, FALSE, 0);
        if (result < WAIT_OBJECT_0 + endCount) return ends[result - WAIT_OBJECT_0];
        if (registration == nullptr || result != WAIT_OBJECT_0 + endCount) return End::None;
        // Whatever the driver said, the request and its file go; the look goes on.
        (void)registration->Collect();
        link.Registration.Issuer->Ended();
        link.Registration = {};
    }
}

void CConnectionImpl::DropRegistration(CLink& link) noexcept {
    if (!link.Registration.Request) return;
    link.Registration.Request->Cancel();
    link.Registration.Issuer->Ended();
    link.Registration = {};
}

void CConnectionImpl::CReader::DropRead() noexcept {
    if (Request.Pending()) {
        Request.Cancel();
        ReadIssuer->Ended();
    }
    ReadIssuer = nullptr;
    ReadFile.reset();
}

bool CConnectionImpl::CReader::Lose(CReaderTurn& turn) {
    LossDue = true;
    DropRead();
    DropRegistration(*Link);
    if (!turn.BeforeHost()) {
        Retry();
        return true;
    }
    // The failed read and the removal event may both see the loss: the other connections
    // hear it once, and the gate lets the open's loss reach the host once.
    if (Link->LossBroadcast.exchange(true)) return false;
    CWaitBudget unbounded(INFINITE);
    Connection.OnConnectionLost(Link->Open, unbounded);
    DEVICE_DESCRIPTION description = Description;
    (void)BroadcastConnectionLost(&description);
    return false;
}

bool CConnectionImpl::CReader::Turn(CReaderTurn& turn) {
    CLink& link = *Link;
    if (!Registered) {
        Registered = true;
        RegisterRemoval(turn);
    }
    Timed = false;
    if (LossDue) return Lose(turn);
    // The wait saw the read end before the open's end (it reports the first of the stop, the
    // removal and the read): nothing to look at again before the frames.
    bool readEnded = Request.Pending() && turn.Signalled() == Request.Event();
    bool looked = readEnded;
    for (;;) {
        // An open that ended while the last frames were in the host reads no more.
        switch (looked ? End::None : OpenEnded()) {
            case End::Stop:
                return false;
            case End::Removed:
                // The phone is gone: later writes fail, and the file closes once the reader
                // has let go of it.
                (void)Connection.EndLink(&link);
                return Lose(turn);
            case End::None:
                break;
        }
        looked = false;
        if (!Held) {
            if (Request.Pending()) {
                // Not yet: back to the wait.
                if (!readEnded && WaitForSingleObject(Request.Event(), 0) != WAIT_OBJECT_0) {
                    return true;
                }
                readEnded = false;
                const bool failed = Request.Collect() == COverlappedRequest::Outcome::Failed;
                ReadIssuer->Ended();
                ReadIssuer = nullptr;
                ReadFile.reset();
                if (failed && Request.Error() == ERROR_GEN_FAILURE) return Lose(turn);
            } else {
                // The read's own hold on the file: a Close from inside a frame finds it free.
                std::shared_ptr<CFile> file = Connection.UseFile(link);
                if (!file) return false;
                if (!Request.Read(file->Handle.get(), ReadSize)) {
                    const DWORD error = Request.Error();
                    if (error == ERROR_INVALID_HANDLE) return false;
                    if (error == ERROR_GEN_FAILURE) return Lose(turn);
                    Retry();
                    return true;
                }
                if (Request.Pending()) {
                    turn.Issued().Add();
                    ReadIssuer = &turn.Issued();
                    ReadFile = std::move(file);
                    return true;
                }
            }
            if (Request.Error() != ERROR_SUCCESS || Request.Transferred() == 0) {
                Retry();
                return true;
            }
            Held = true;
        }
        // Frames for the host: another thread waits for the rest of the group first, or the
        // frames wait for a later turn.
        if (!turn.BeforeHost()) {
            Retry();
            return true;
        }
        Held = false;
        if (FirstData) {
            FirstData = false;
            (void)Connection.OnIncomingData(Service);
        }
        // The next read overwrites what the parser took: nothing to clear.
        Connection.ParseInput(Request.Transferred(), Request.Buffer());
    }
}

void CConnectionImpl::CReader::Left() noexcept {
    DropRead();
    // Also after a failure: the registration goes before the reader lets the open go.
    DropRegistration(*Link);
    CConnectionImpl& connection = Connection;
    connection.ReaderRunning.store(false, std::memory_order_release);
    const std::shared_ptr<CReaderEnd> end = Link->End;
    delete this;  // the last user of the open closes its file
    SetEvent(end->Done.get());
    connection.LeaveThreadHold();  // may free the connection: nothing of it is touched after this
}
