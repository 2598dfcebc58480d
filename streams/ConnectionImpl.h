// The USB transport under one data connection: the device file of one phone interface, one
// reader per open served by the process's reader pool (streams/ReaderPool.h), and overlapped
// writes. The reader asks the driver to signal the phone's removal, then reads with
// overlapped reads and feeds the frame parser; its wait, which a pool thread keeps together
// with other streams' waits, covers its read, the registration while the driver holds it, the
// open's stop and the removal event. Frames and the loss are delivered by one pool thread at
// a time, in order; the loss once, after the frames.
//
// Lifetime: the reader holds the object (EnterThreadHold/LeaveThreadHold, supplied by the
// owner's life) from its start to its end, so a reader that outlives its close's bounded
// wait, or a connection closed or released from inside one of its own notifications, never
// runs on freed memory.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "module/OverlappedRequest.h"
#include "module/Owners.h"
#include "streams/ConnectionBase.h"
#include "streams/ReaderPool.h"
#include "streams/WaitBudget.h"

class CConnectionImpl : public CConnectionBase {
public:
    static constexpr DWORD ReadSize = 0xFFFF;
    static constexpr DWORD ThreadStopWaitMs = 5000;
    static constexpr DWORD ReadRetryMs = 100;

    CConnectionImpl() noexcept;
    // Closes; the readers have left by now (they hold the object).
    ~CConnectionImpl() override;

    // Owner's thread. Opens the interface of Service and starts its reader in the pool:
    // MM_E_ALREADY_OPEN (not logged), MM_E_NO_SERVICE (detail 0), MM_E_OPEN_FAILED (1001 for
    // the file, 1003 when no pool thread could be had for it).
    HRESULT Open() override;
    // Any thread, also the reader's from inside a notification. Ends the open: stops the
    // reader (never waiting for itself; a second closing thread waits as well; on the reader's
    // thread, a removal registration the driver still holds is cancelled first) and waits for
    // the device file to close, so that the next open of the interface finds it free, on the
    // stream's own thread too; all within `budget`. Then marks the connection closed. Nothing
    // in incoming mode. S_OK (throws only when out of memory).
    HRESULT CloseWithin(CWaitBudget& budget);
    // CloseWithin with a budget of its own (5000 ms).
    HRESULT Close() override;
    // Host's thread. Writes and waits until the write completed, the connection was closed
    // or the phone's removal was signalled; then the write fails at once, whatever the
    // driver does with it, also while the reader is still inside a notification. No kernel
    // call beyond the write's own unless it waits. Two writes on one connection run one
    // after the other. S_OK once the driver reported the bytes written; throws
    // MM_E_WRITE_FAILED (logged, detail 0)
    // without an open file, or (detail 3001) when the driver refused or failed the write, or
    // the open ended; the host's Send is the boundary that returns it.
    HRESULT Write(DWORD count, const BYTE* bytes) override;
    // As Open, for the client-initiated interface of the description (details 0, 2001, 2003).
    HRESULT OpenIncoming() override;
    // Leaves incoming mode, closes, reports the open's loss unless it went out already.
    // Close's result.
    HRESULT CloseIncoming() override;
    // The media's stop: Close, then the open's loss, once per open as on every other path.
    HRESULT OnMediaStopped() override;

protected:
    // A reader's hold on the object, taken before it joins the pool; the reader leaves it
    // as its very last step, which may free the object.
    virtual void EnterThreadHold() noexcept = 0;
    virtual void LeaveThreadHold() noexcept = 0;
    // A new open of the device file began (owner's thread, no lock held, before its reader
    // starts): the open's generation.
    virtual CNotificationGate::Generation OnOpened() noexcept { return 0; }
    bool FramingIdle() const noexcept override;

private:
    // The device file of one open. Its users (the link, and a reader or write while it uses
    // the file) share it; it closes when the last lets go, so no thread ever uses a handle
    // value that the system may already have given to another file. The reader holds it
    // only while a request of its own is outstanding: a read (never while it delivers
    // frames), and the removal registration for as long as the driver holds it pending.
    struct CFile {
        // Closes the file, then tells a closing thread so.
        ~CFile();
        UniqueFile Handle;
        std::shared_ptr<UniqueHandle> Closed;  // set once the file is closed
    };
    // The removal registration while the driver holds it pending: the request, its hold on
    // the file and the pool thread that issued it. Touched only in the reader's turns.
    struct CRegistration {
        std::unique_ptr<COverlappedRequest> Request;
        std::shared_ptr<CFile> File;
        CIssuedRequests* Issuer = nullptr;
    };
    // The end of one open's reader, shared with the closing threads: Done is set once the
    // reader let the framing, the file and the object go; Serving names the pool thread in
    // the reader's turn (0 between turns), the one thread that may touch the registration
    // and that a close never waits on.
    struct CReaderEnd {
        UniqueHandle Done;  // manual-reset
        std::atomic<DWORD> Serving{0};
    };
    // One open, shared by its reader, a running write and the closing threads.
    struct CLink {
        // The event registered with the driver for the phone's removal: the driver may
        // signal its handle value for as long as the file is open, so it outlives the file.
        UniqueHandle RemovalEvent;
        std::shared_ptr<CFile> File;  // StateLock; null once the open ended
        UniqueHandle StopEvent;       // manual-reset; set once, when the open ends
        std::shared_ptr<UniqueHandle> Closed;
        CNotificationGate::Generation Open = 0;
        std::shared_ptr<CReaderEnd> End;
        CRegistration Registration;
        std::atomic<bool> Lost{false};
        // The open tells the other connections of its loss once, whichever thread sees it.
        std::atomic<bool> LossBroadcast{false};
    };
    class CReader;

    // Opens the file at `path` into a new link (false: the file did not open).
    bool OpenLink(const std::string& path);
    // Opens the file of the current service or the client-initiated interface; throws the
    // open's failure with `fileDetail` / `threadsDetail`.
    void OpenPath(const std::string& path, DWORD fileDetail, DWORD threadsDetail);
    // Ends the link in use without waiting: later writes fail, the reader is told to stop.
    // Returns the link that was current (null if none). StateLock held by the caller or not.
    std::shared_ptr<CLink> EndLink(const CLink* only = nullptr);
    std::shared_ptr<CLink> CurrentLink();
    // The link's file for one use (null once the open ended).
    std::shared_ptr<CFile> UseFile(const CLink& link);
    CNotificationGate::Generation CurrentOpen();
    // Waits for readers that outlived an earlier stop; false when one still runs.
    bool WaitForLingeringReaders(DWORD limit);
    // Owner's thread: starts the reader on the current open (MM_E_OPEN_FAILED, detail 0).
    void StartReader();
    // Sets the open's stop event and waits within `budget` for each reader being stopped
    // but the one in a turn on this thread.
    void StopReaders(CWaitBudget& budget);
    // In the reader's turn: cancels and drains a pending registration, and lets its file go.
    static void DropRegistration(CLink& link) noexcept;

    // Cleared by the reader after its last use of the framing.
    std::atomic<bool> ReaderRunning{false};
    // The pool thread in the current reader's turn (0 between turns).
    std::atomic<DWORD> ReaderThreadId{0};
    std::shared_ptr<CReaderEnd> Reader;  // StateLock; the current open's reader
    std::shared_ptr<CLink> Link;  // StateLock
    // The file-closed event of the open that a close ended last: a close that finds no open
    // waits for it as well, so that it too returns with the file closed (StateLock).
    std::shared_ptr<UniqueHandle> ClosingFile;
    std::vector<std::shared_ptr<CReaderEnd>> StoppingReaders;
    int Stoppers = 0;
    // Readers that had not ended when their stop gave up waiting (StateLock).
    std::vector<std::shared_ptr<CReaderEnd>> LingeringReaders;
    // Serialises writes; held for a whole Write.
    CRITICAL_SECTION WriteLock;
    std::unique_ptr<COverlappedRequest> WriteRequest;  // WriteLock
};
