#include "streams/ConnectionImpl.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "module/AutoLock.h"
#include "module/Failure.h"
#include "module/ThreadStack.h"
#include "streams/ServicePath.h"

namespace {

constexpr DWORD CodeOpenFailed = 0x3605;
constexpr DWORD CodeAlreadyOpen = 0x3606;
constexpr DWORD CodeNoService = 0x3607;
constexpr DWORD CodeWriteFailed = 0x360A;

}  // namespace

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
        // Every thread has left its hold by now; only the handles remain.
        CAutoLock lock(&StateLock);
        for (HANDLE thread : LingeringThreads) CloseHandle(thread);
        LingeringThreads.clear();
    });
    WriteRequest.reset();
    DeleteCriticalSection(&WriteLock);
}

CConnectionImpl::CLink::~CLink() {
    File.reset();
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

bool CConnectionImpl::FileOpen() {
    return CurrentLink() != nullptr;
}

bool CConnectionImpl::OpenLink(const std::string& path) {
    auto link = std::make_shared<CLink>();
    link->File.reset(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (!link->File || link->File.get() == nullptr) {
        (void)link->File.release();
        return false;
    }
    link->StopEvent.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    link->RemovalEvent.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    link->Closed = std::make_shared<UniqueHandle>(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    {
        CAutoLock lock(&StateLock);
        Link = std::move(link);
    }
    OnOpened();
    return true;
}

std::shared_ptr<CConnectionImpl::CLink> CConnectionImpl::EndLink(const CLink* only) {
    CAutoLock lock(&StateLock);
    if (!Link || (only != nullptr && Link.get() != only)) return nullptr;
    Link->Lost = true;
    if (Link->StopEvent) SetEvent(Link->StopEvent.get());
    return Link;
}

HRESULT CConnectionImpl::Open() {
    return ReturningBoundary([this] {
        std::string path;
        {
            CAutoLock lock(&StateLock);
            if (FileOpen()) ThrowResult(MM_E_ALREADY_OPEN);
            DWORD active = ActiveService;
            path = ServicePath(Description, active);
            ActiveService = active;
        }
        if (path.empty()) ThrowModuleError(CodeNoService, 0);
        if (!OpenLink(path)) ThrowModuleError(CodeOpenFailed, 1001);
        if (FAILED(StartThreads())) {
            (void)EndLink();
            CAutoLock lock(&StateLock);
            Link.reset();
            ThrowModuleError(CodeOpenFailed, 1003);
        }
        return S_OK;
    });
}

HRESULT CConnectionImpl::OpenIncoming() {
    return ReturningBoundary([this] {
        std::string path;
        {
            CAutoLock lock(&StateLock);
            if (FileOpen()) ThrowModuleError(CodeAlreadyOpen, 0);
            DEVICE_DESCRIPTION fresh;
            Device.GetDescription(fresh);
            if (ActiveService != 3) ThrowModuleError(CodeNoService, 0);
            path = fresh.SyncClientPath;
        }
        if (path.empty()) ThrowModuleError(CodeNoService, 0);
        if (!OpenLink(path)) ThrowModuleError(CodeOpenFailed, 2001);
        {
            CAutoLock lock(&StateLock);
            IncomingMode = true;
        }
        if (FAILED(StartThreads())) {
            (void)EndLink();
            CAutoLock lock(&StateLock);
            Link.reset();
            ThrowModuleError(CodeOpenFailed, 2003);
        }
        return S_OK;
    });
}

HRESULT CConnectionImpl::Close() {
    return ReturningBoundary([this] {
        std::shared_ptr<UniqueHandle> closed;
        bool ownThread;
        {
            CAutoLock lock(&StateLock);
            if (IncomingMode) return S_OK;
            if (Link) closed = Link->Closed;
            const DWORD self = GetCurrentThreadId();
            ownThread = self == ReaderThreadId || self == ControlThreadId;
        }
        (void)EndLink();
        (void)StopThreads();
        // The next open of this interface must find it free; the stream's own thread still
        // holds the file it stands in.
        if (!ownThread) WaitFileClosed(closed);
        CAutoLock lock(&StateLock);
        Service = ClosedService;
        ActiveService = ClosedService;
        ClearDescription(Description);
        return S_OK;
    });
}

HRESULT CConnectionImpl::CloseIncoming() {
    return ReturningBoundary([this] {
        {
            CAutoLock lock(&StateLock);
            IncomingMode = false;
        }
        const bool report = ClaimLossReport();
        const HRESULT closed = Close();
        if (report) OnConnectionLost();
        return closed;
    });
}

HRESULT CConnectionImpl::OnMediaStopped() {
    const bool report = ClaimLossReport();
    (void)Close();
    if (report) OnConnectionLost();
    return S_OK;
}

bool CConnectionImpl::ClaimLossReport() {
    CAutoLock lock(&StateLock);
    return !Link || !Link->LossReported.exchange(true);
}

void CConnectionImpl::WaitFileClosed(const std::shared_ptr<UniqueHandle>& closed) {
    if (closed && *closed) (void)WaitForSingleObject(closed->get(), ThreadStopWaitMs);
}

HRESULT CConnectionImpl::Write(DWORD count, const BYTE* bytes) {
    return ReturningBoundary([=, this] {
        CAutoLock serialised(&WriteLock);
        const std::shared_ptr<CLink> link = CurrentLink();
        if (!link) ThrowModuleError(CodeWriteFailed, 0);
        // A request whose cancellation never completed gave its block up; start afresh.
        if (!WriteRequest || WriteRequest->Event() == nullptr || WriteRequest->BufferSize() < count) {
            WriteRequest.reset();
            WriteRequest = std::make_unique<COverlappedRequest>(std::max(count, ReadSize));
        }
        if (!WriteRequest->Write(link->File.get(), bytes, count)) {
            ThrowModuleError(CodeWriteFailed, 3001);
        }
        if (WriteRequest->Pending() &&
            WriteRequest->Wait(INFINITE, link->StopEvent.get()) !=
                COverlappedRequest::Outcome::Completed) {
            ThrowModuleError(CodeWriteFailed, 3001);
        }
        // A write the driver completed with fewer bytes than asked lost the rest.
        if (WriteRequest->Error() != ERROR_SUCCESS || WriteRequest->Transferred() != count) {
            ThrowModuleError(CodeWriteFailed, 3001);
        }
        return S_OK;
    });
}

bool CConnectionImpl::WaitForLingeringThreads(DWORD limit) {
    std::vector<HANDLE> threads;
    {
        CAutoLock lock(&StateLock);
        threads.swap(LingeringThreads);
    }
    std::vector<HANDLE> still;
    for (HANDLE thread : threads) {
        if (WaitForSingleObject(thread, limit) == WAIT_OBJECT_0) {
            CloseHandle(thread);
        } else {
            still.push_back(thread);
        }
    }
    CAutoLock lock(&StateLock);
    LingeringThreads.insert(LingeringThreads.end(), still.begin(), still.end());
    return still.empty();
}

HRESULT CConnectionImpl::StartThreads() {
    return ReturningBoundary([this] {
        // A thread of an earlier open still runs the parser or holds its own file.
        if (!WaitForLingeringThreads(ThreadStopWaitMs)) ThrowModuleError(CodeOpenFailed, 0);
        std::unique_ptr<CThreadStart> reader;
        std::unique_ptr<CThreadStart> control;
        {
            CAutoLock lock(&StateLock);
            if (!Link || !Link->StopEvent) ThrowModuleError(CodeOpenFailed, 0);
            reader.reset(new CThreadStart{this, Link, Description, Service, IncomingMode});
            control.reset(new CThreadStart{this, Link, Description, Service, IncomingMode});
        }
        DWORD id = 0;
        EnterThreadHold();
        ReaderRunning = true;
        HANDLE thread = CreateThread(nullptr, ModuleThreadStack, &CConnectionImpl::ReaderThreadMain,
                                     reader.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
        if (thread == nullptr) {
            ReaderRunning = false;
            LeaveThreadHold();
            ThrowModuleError(CodeOpenFailed, 0);
        }
        (void)reader.release();
        {
            CAutoLock lock(&StateLock);
            ReaderThread = thread;
            ReaderThreadId = id;
        }
        EnterThreadHold();
        thread = CreateThread(nullptr, ModuleThreadStack, &CConnectionImpl::ControlThreadMain,
                              control.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
        if (thread == nullptr) {
            LeaveThreadHold();
            (void)StopThreads();
            ThrowModuleError(CodeOpenFailed, 0);
        }
        (void)control.release();
        SetThreadPriority(thread, THREAD_PRIORITY_ABOVE_NORMAL);
        CAutoLock lock(&StateLock);
        ControlThread = thread;
        ControlThreadId = id;
        return S_OK;
    });
}

HRESULT CConnectionImpl::StopThreads() {
    return ReturningBoundary([this] {
        std::shared_ptr<CLink> link;
        std::vector<CStopping> threads;
        {
            // The threads move to StoppingThreads, where every closing thread waits for them
            // (a second Close returns no earlier than the first); the wait runs without the
            // lock, so that a thread closing from inside a notification is not held up by it.
            CAutoLock lock(&StateLock);
            link = Link;
            if (link && link->StopEvent) SetEvent(link->StopEvent.get());
            if (ReaderThread != nullptr) {
                StoppingThreads.push_back({std::exchange(ReaderThread, nullptr), ReaderThreadId});
            }
            if (ControlThread != nullptr) {
                StoppingThreads.push_back(
                    {std::exchange(ControlThread, nullptr), ControlThreadId});
            }
            threads = StoppingThreads;
            ++Stoppers;
        }
        for (const CStopping& thread : threads) {
            if (thread.Id != GetCurrentThreadId()) {
                (void)WaitForSingleObject(thread.Handle, ThreadStopWaitMs);
            }
        }
        CAutoLock lock(&StateLock);
        if (--Stoppers == 0) {
            for (const CStopping& thread : StoppingThreads) {
                if (WaitForSingleObject(thread.Handle, 0) == WAIT_OBJECT_0) {
                    CloseHandle(thread.Handle);
                } else {
                    LingeringThreads.push_back(thread.Handle);
                }
            }
            StoppingThreads.clear();
        }
        if (Link == link) Link.reset();
        return S_OK;
    });
}
