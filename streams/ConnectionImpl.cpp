#include "streams/ConnectionImpl.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "module/AutoLock.h"
#include "module/Failure.h"
#include "streams/ConnectionReader.h"
#include "streams/ServerObject.h"
#include "streams/ServicePath.h"

CConnectionImpl::CConnectionImpl() noexcept {
    InitializeCriticalSection(&WriteLock);
}

CConnectionImpl::~CConnectionImpl() {
    SwallowingBoundary([this] {
        {
            CAutoLock lock(&StateLock);
            IncomingMode = false;
        }
        (void)Close();
        // Every reader has left its hold by now; only their ends remain.
        CAutoLock lock(&StateLock);
        LingeringReaders.clear();
    });
    WriteRequest.reset();
    DeleteCriticalSection(&WriteLock);
}

CConnectionImpl::CFile::~CFile() {
    Handle.reset();
    if (Closed && *Closed) SetEvent(Closed->get());
}

bool CConnectionImpl::FramingIdle() const noexcept {
    return !ReaderRunning.load(std::memory_order_acquire) ||
           GetCurrentThreadId() == ReaderThreadId.load();
}

std::shared_ptr<CConnectionImpl::CLink> CConnectionImpl::CurrentLink() {
    CAutoLock lock(&StateLock);
    if (!Link || Link->Lost) return nullptr;
    return Link;
}

std::shared_ptr<CConnectionImpl::CFile> CConnectionImpl::UseFile(const CLink& link) {
    CAutoLock lock(&StateLock);
    return link.File;
}

CNotificationGate::Generation CConnectionImpl::CurrentOpen() {
    CAutoLock lock(&StateLock);
    return Link ? Link->Open : 0;
}

bool CConnectionImpl::OpenLink(const std::string& path) {
    auto file = std::make_shared<CFile>();
    file->Handle.reset(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (!file->Handle) return false;
    auto link = std::make_shared<CLink>();
    link->StopEvent.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    link->RemovalEvent.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    link->Closed = std::make_shared<UniqueHandle>(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    link->End = std::make_shared<CReaderEnd>();
    link->End->Done.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    file->Closed = link->Closed;
    link->File = std::move(file);
    CLink* opened = link.get();
    {
        CAutoLock lock(&StateLock);
        Link = std::move(link);
    }
    const CNotificationGate::Generation open = OnOpened();
    CAutoLock lock(&StateLock);
    // Before the reader starts, which reads it without the lock.
    if (Link.get() == opened) Link->Open = open;
    return true;
}

std::shared_ptr<CConnectionImpl::CLink> CConnectionImpl::EndLink(const CLink* only) {
    CAutoLock lock(&StateLock);
    if (!Link || (only != nullptr && Link.get() != only)) return nullptr;
    Link->Lost = true;
    if (Link->StopEvent) SetEvent(Link->StopEvent.get());
    return Link;
}

void CConnectionImpl::OpenPath(const std::string& path, DWORD fileDetail, DWORD threadsDetail) {
    if (path.empty()) ThrowModuleError(MM_CODE_NO_SERVICE, DetailNone);
    if (!OpenLink(path)) ThrowModuleError(MM_CODE_OPEN_FAILED, fileDetail);
    try {
        StartReader();
    } catch (...) {
        (void)EndLink();
        {
            CAutoLock lock(&StateLock);
            Link.reset();
        }
        ThrowModuleError(MM_CODE_OPEN_FAILED, threadsDetail);
    }
}

HRESULT CConnectionImpl::Open() {
    return ReturningBoundary([this] {
        std::string path;
        {
            CAutoLock lock(&StateLock);
            if (CurrentLink()) ThrowResult(MM_E_ALREADY_OPEN);
            path = ServicePath(Description, Service);
        }
        OpenPath(path, DetailStreamOpenFile, DetailStreamOpenThreads);
        return S_OK;
    });
}

HRESULT CConnectionImpl::OpenIncoming() {
    return ReturningBoundary([this] {
        std::string path;
        {
            CAutoLock lock(&StateLock);
            if (CurrentLink()) ThrowModuleError(MM_CODE_ALREADY_OPEN, DetailNone);
            if (Service != CServerObject::ServerService) {
                ThrowModuleError(MM_CODE_NO_SERVICE, DetailNone);
            }
            path = Description.SyncClientPath;
        }
        OpenPath(path, DetailIncomingOpenFile, DetailIncomingOpenThreads);
        return S_OK;
    });
}

HRESULT CConnectionImpl::Close() {
    CWaitBudget budget(ThreadStopWaitMs);
    return CloseWithin(budget);
}

HRESULT CConnectionImpl::CloseWithin(CWaitBudget& budget) {
    {
        CAutoLock lock(&StateLock);
        if (IncomingMode) return S_OK;
    }
    const std::shared_ptr<CLink> ended = EndLink();
    std::shared_ptr<CFile> file;
    std::shared_ptr<UniqueHandle> closed;
    if (ended) {
        // The reader closing from inside a notification: the registration it left pending
        // holds the file, and only this thread can cancel it.
        if (ended->End && ended->End->Serving.load() == GetCurrentThreadId()) {
            DropRegistration(*ended);
        }
        CAutoLock lock(&StateLock);
        file = std::move(ended->File);
        closed = ended->Closed;
        ClosingFile = closed;
    } else if (ReaderThreadId.load() != GetCurrentThreadId()) {
        // Another close ended the open and may still be closing its file (not for the
        // reader's own turn, whose holds that close is waiting to see go).
        CAutoLock lock(&StateLock);
        closed = ClosingFile;
    }
    StopReaders(budget);
    // The next open of this interface must find it free. The reader holds the file in the
    // host only for a registration still pending, dropped above when it is this thread, so
    // this holds on the stream's own thread too; a write in flight lets go as soon as the
    // stop interrupts it.
    file.reset();
    if (closed && *closed) (void)budget.Wait(closed->get());
    CAutoLock lock(&StateLock);
    Service = ClosedService;
    ClearDescription(Description);
    return S_OK;
}

HRESULT CConnectionImpl::CloseIncoming() {
    {
        CAutoLock lock(&StateLock);
        IncomingMode = false;
    }
    const CNotificationGate::Generation open = CurrentOpen();
    CWaitBudget budget(ThreadStopWaitMs);
    const HRESULT closed = CloseWithin(budget);
    OnConnectionLost(open, budget);
    return closed;
}

HRESULT CConnectionImpl::OnMediaStopped() {
    const CNotificationGate::Generation open = CurrentOpen();
    CWaitBudget budget(ThreadStopWaitMs);
    (void)CloseWithin(budget);
    OnConnectionLost(open, budget);
    return S_OK;
}

HRESULT CConnectionImpl::Write(DWORD count, const BYTE* bytes) {
    CAutoLock serialised(&WriteLock);
    const std::shared_ptr<CLink> link = CurrentLink();
    const std::shared_ptr<CFile> file = link ? UseFile(*link) : nullptr;
    if (!file) ThrowModuleError(MM_CODE_WRITE_FAILED, DetailNone);
    // A write that failed at once when its open ended may still be with the driver.
    if (WriteRequest) WriteRequest->Cancel();
    // A request whose cancellation never completed gave its block up; start afresh.
    if (!WriteRequest || WriteRequest->Event() == nullptr || WriteRequest->BufferSize() < count) {
        WriteRequest.reset();
        WriteRequest = std::make_unique<COverlappedRequest>(std::max(count, ReadSize));
    }
    if (!WriteRequest->Write(file->Handle.get(), bytes, count)) {
        ThrowModuleError(MM_CODE_WRITE_FAILED, DetailWrite);
    }
    if (WriteRequest->Pending()) {
        // The removal is watched here as well: the reader may be in the host and not see it.
        const HANDLE removed = link->RemovalEvent.get();
        const HANDLE ends[3] = {WriteRequest->Event(), link->StopEvent.get(), removed};
        const DWORD count = removed != nullptr ? 3 : 2;
        if (WaitForMultipleObjects(count, ends, FALSE, INFINITE) != WAIT_OBJECT_0) {
            // The open ended: closed, or the phone's removal was signalled. The write
            // fails now, whatever the driver does with it; the request keeps its block
            // until the driver gives it back (seen by the next write or the end).
            WriteRequest->CancelNoWait();
            ThrowModuleError(MM_CODE_WRITE_FAILED, DetailWrite);
        }
        (void)WriteRequest->Collect();
    }
    // A write the driver completed with fewer bytes than asked lost the rest.
    if (WriteRequest->Error() != ERROR_SUCCESS || WriteRequest->Transferred() != count) {
        ThrowModuleError(MM_CODE_WRITE_FAILED, DetailWrite);
    }
    return S_OK;
}

bool CConnectionImpl::WaitForLingeringReaders(DWORD limit) {
    std::vector<std::shared_ptr<CReaderEnd>> readers;
    {
        CAutoLock lock(&StateLock);
        readers.swap(LingeringReaders);
    }
    std::vector<std::shared_ptr<CReaderEnd>> still;
    const DWORD self = GetCurrentThreadId();
    bool ended = true;
    for (std::shared_ptr<CReaderEnd>& reader : readers) {
        // The reader of this stream that opens again from inside its own notification is
        // not waited for.
        const bool own = reader->Serving.load() == self;
        if (own || WaitForSingleObject(reader->Done.get(), limit) != WAIT_OBJECT_0) {
            if (!own) ended = false;
            still.push_back(std::move(reader));
        }
    }
    CAutoLock lock(&StateLock);
    for (std::shared_ptr<CReaderEnd>& reader : still) LingeringReaders.push_back(std::move(reader));
    return ended;
}

void CConnectionImpl::StartReader() {
    std::unique_ptr<CReader> reader;
    {
        // A reader of an earlier open that ended without a stop (its loss) is waited for as
        // a lingering one.
        CAutoLock lock(&StateLock);
        if (Reader) LingeringReaders.push_back(std::move(Reader));
    }
    // A reader of an earlier open still runs the parser or holds its own file.
    if (!WaitForLingeringReaders(ThreadStopWaitMs)) {
        ThrowModuleError(MM_CODE_OPEN_FAILED, DetailNone);
    }
    std::shared_ptr<CReaderEnd> end;
    {
        CAutoLock lock(&StateLock);
        if (!Link || !Link->StopEvent || !Link->End || !Link->End->Done) {
            ThrowModuleError(MM_CODE_OPEN_FAILED, DetailNone);
        }
        reader = std::make_unique<CReader>(*this, Link, Description, Service, IncomingMode);
        end = Link->End;
    }
    EnterThreadHold();
    ReaderRunning = true;
    // The reader's turns run the host's notifications, and a removal reaches a write in
    // flight through the removal event itself, not through the reader.
    if (!ReaderPool.Join(*reader)) {
        ReaderRunning = false;
        LeaveThreadHold();
        ThrowModuleError(MM_CODE_OPEN_FAILED, DetailNone);
    }
    (void)reader.release();  // the pool's now; it frees itself as it leaves
    CAutoLock lock(&StateLock);
    Reader = std::move(end);
}

void CConnectionImpl::StopReaders(CWaitBudget& budget) {
    std::shared_ptr<CLink> link;
    std::vector<std::shared_ptr<CReaderEnd>> readers;
    {
        // The reader moves to StoppingReaders, where every closing thread waits for it (a
        // second Close returns no earlier than the first); the wait runs without the lock,
        // so that a thread closing from inside a notification is not held up by it.
        CAutoLock lock(&StateLock);
        link = Link;
        if (link && link->StopEvent) SetEvent(link->StopEvent.get());
        if (Reader) StoppingReaders.push_back(std::move(Reader));
        readers = StoppingReaders;
        ++Stoppers;
    }
    const DWORD self = GetCurrentThreadId();
    for (const std::shared_ptr<CReaderEnd>& reader : readers) {
        if (reader->Serving.load() != self) (void)budget.Wait(reader->Done.get());
    }
    CAutoLock lock(&StateLock);
    if (--Stoppers == 0) {
        for (std::shared_ptr<CReaderEnd>& reader : StoppingReaders) {
            if (WaitForSingleObject(reader->Done.get(), 0) != WAIT_OBJECT_0) {
                LingeringReaders.push_back(std::move(reader));
            }
        }
        StoppingReaders.clear();
    }
    if (Link == link) Link.reset();
}
