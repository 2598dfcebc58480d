// The USB transport under one data connection: the device file of one phone interface, one
// reader thread per open, and overlapped writes. The reader asks the driver to signal the
// phone's removal, then reads with overlapped reads and feeds the frame parser; its one wait
// covers its read, the registration while the driver holds it, the open's stop and the
// removal event.
//
// Lifetime: the reader holds the object (EnterThreadHold/LeaveThreadHold, supplied by the
// owner's life) while it runs, so a thread that outlives its close's bounded wait, or a
// connection closed or released from inside one of its own notifications, never runs on
// freed memory.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "module/OverlappedRequest.h"
#include "module/Owners.h"
#include "streams/ConnectionBase.h"
#include "streams/WaitBudget.h"

class CConnectionImpl : public CConnectionBase {
public:
    static constexpr DWORD ReadSize = 0xFFFF;
    static constexpr DWORD ThreadStopWaitMs = 5000;
    static constexpr DWORD ReadRetryMs = 100;

    CConnectionImpl() noexcept;
    // Closes; the reader threads have left by now (they hold the object).
    ~CConnectionImpl() override;

    // Owner's thread. Opens the interface of Service and starts its reader thread:
    // MM_E_ALREADY_OPEN (not logged), MM_E_NO_SERVICE (detail 0), MM_E_OPEN_FAILED (1001 for
    // the file, 1003 for the thread).
    HRESULT Open() override;
    // Any thread, also the reader from inside a notification. Ends the open: stops the
    // reader (never waiting for itself; a second closing thread waits as well; on the reader
    // itself, a removal registration the driver still holds is cancelled first) and waits for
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
    // A thread's hold on the object, taken before the thread starts; the thread leaves it
    // as its very last step, which may free the object.
    virtual void EnterThreadHold() noexcept = 0;
    virtual void LeaveThreadHold() noexcept = 0;
    // A new open of the device file began (owner's thread, no lock held, before its reader
    // starts): the open's generation.
    virtual CNotificationGate::Generation OnOpened() noexcept { return 0; }
    bool FramingIdle() const noexcept override;

private:
    // The device file of one open. Its users (the link, and a thread or write while it uses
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
    // The removal registration while the driver holds it pending: the request and its hold
    // on the file. The reader thread's alone, since only the issuing thread may cancel it.
    struct CRegistration {
        std::unique_ptr<COverlappedRequest> Request;
        std::shared_ptr<CFile> File;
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
        // The open's reader thread, set as it starts: the one thread that may touch
        // Registration.
        std::atomic<DWORD> Reader{0};
        CRegistration Registration;
        std::atomic<bool> Lost{false};
        // The open tells the other connections of its loss once, whichever thread sees it.
        std::atomic<bool> LossBroadcast{false};
    };
    // What the reader takes along when it starts: its own reference to the open, and copies
    // of what it reports with, since the owner may empty the description meanwhile.
    struct CThreadStart {
        CConnectionImpl* Connection;
        std::shared_ptr<CLink> Link;
        DEVICE_DESCRIPTION Description;
        DWORD Service;
        bool IncomingMode;
    };
    // Threads being stopped, and how many closing threads wait for them: the last one out
    // closes their handles (StateLock).
    struct CStopping {
        UniqueHandle Thread;
        DWORD Id;
    };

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
    // Waits for threads that outlived an earlier stop; false when one still runs.
    bool WaitForLingeringThreads(DWORD limit);
    // Owner's thread: starts the reader on the current open (MM_E_OPEN_FAILED, detail 0).
    void StartReader();
    // Sets the open's stop event and waits within `budget` for each reader being stopped
    // but this one.
    void StopThreads(CWaitBudget& budget);

    // What ended a wait of the reader.
    enum class Wake { Read, Stop, Removed, TimedOut };

    static DWORD WINAPI ReaderThreadMain(LPVOID start);
    void ReadLoop(const CThreadStart& start);
    // Reader thread: hands the driver the open's removal event; a registration the driver
    // holds pending is kept in the link and watched by WaitOpen.
    void RegisterRemoval(CLink& link);
    // Reader thread: waits up to `milliseconds` for the stop, the removal, the read whose
    // event is `read` (may be null) and, without ending the wait, the pending registration.
    static Wake WaitOpen(CLink& link, HANDLE read, DWORD milliseconds);
    // Reader thread: cancels and drains a pending registration, and lets its file go.
    static void DropRegistration(CLink& link) noexcept;
    void ReportLost(const CThreadStart& start);

    // Cleared by the reader thread after its last use of the framing.
    std::atomic<bool> ReaderRunning{false};
    std::atomic<DWORD> ReaderThreadId{0};
    UniqueHandle ReaderThread;  // StateLock
    std::shared_ptr<CLink> Link;  // StateLock
    std::vector<CStopping> StoppingThreads;
    int Stoppers = 0;
    // Threads that had not ended when their stop gave up waiting (StateLock).
    std::vector<CStopping> LingeringThreads;
    // Serialises writes; held for a whole Write.
    CRITICAL_SECTION WriteLock;
    std::unique_ptr<COverlappedRequest> WriteRequest;  // WriteLock
};
