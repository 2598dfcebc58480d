// Device-file semantics the module relies on, on a byte pipe: overlapped reads and writes,
// completion through the request's event or the file, GetOverlappedResult with and without
// waiting, CancelIo of the calling thread's requests only, CancelIoEx of one request or all
// from any thread, what closing the file and the end
// of the issuing thread do to a pending request, and what a request that failed at once
// leaves behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "tests/conformance/ConformancePipe.h"

namespace {

constexpr DWORD Poison = 0xDEADBEEFu;

// An OVERLAPPED with its own event (manual-reset unless asked otherwise).
struct Request {
    explicit Request(bool manualReset = true) {
        Overlapped.hEvent = CreateEventA(nullptr, manualReset, FALSE, nullptr);
    }
    ~Request() { CloseHandle(Overlapped.hEvent); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    bool Signalled() const { return WaitForSingleObject(Overlapped.hEvent, 0) == WAIT_OBJECT_0; }
    bool WaitSignalled() const {
        return WaitForSingleObject(Overlapped.hEvent, 5000) == WAIT_OBJECT_0;
    }
    OVERLAPPED Overlapped{};
};

// Starts an overlapped read that has to wait for data.
void StartPendingRead(HANDLE file, char* buffer, DWORD size, Request& request) {
    DWORD read = Poison;
    ASSERT_FALSE(ReadFile(file, buffer, size, &read, &request.Overlapped));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(HasOverlappedIoCompleted(&request.Overlapped));
}

TEST(ConformanceFiles, PendingReadCompletesThroughItsEvent) {
    ConformancePipe pipe;
    Request request;
    SetEvent(request.Overlapped.hEvent);  // a request resets its event when it starts
    char buffer[16] = {};
    StartPendingRead(pipe.Near(), buffer, sizeof buffer, request);
    EXPECT_FALSE(request.Signalled());

    DWORD read = Poison;
    SetLastError(Poison);
    EXPECT_FALSE(GetOverlappedResult(pipe.Near(), &request.Overlapped, &read, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));

    pipe.FarSend("hello");
    ASSERT_TRUE(request.WaitSignalled());
    EXPECT_TRUE(HasOverlappedIoCompleted(&request.Overlapped));
    SetLastError(Poison);
    EXPECT_TRUE(GetOverlappedResult(pipe.Near(), &request.Overlapped, &read, FALSE));
    EXPECT_EQ(GetLastError(), Poison);
    EXPECT_EQ(read, 5u);
    EXPECT_EQ(request.Overlapped.InternalHigh, 5u);
    EXPECT_EQ(std::string(buffer, read), "hello");
}

TEST(ConformanceFiles, ReadOfWaitingBytesCompletesAtOnceAndSignals) {
    ConformancePipe pipe;
    pipe.FarSend("abcdef");
    Request request;
    char buffer[4] = {};
    DWORD read = Poison;
    SetLastError(Poison);
    ASSERT_TRUE(ReadFile(pipe.Near(), buffer, sizeof buffer, &read, &request.Overlapped));
    EXPECT_EQ(GetLastError(), Poison);
    EXPECT_EQ(read, 4u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_TRUE(request.Signalled());
    // The rest stays for the next read.
    ASSERT_TRUE(ReadFile(pipe.Near(), buffer, sizeof buffer, &read, &request.Overlapped));
    EXPECT_EQ(std::string(buffer, read), "ef");
}

TEST(ConformanceFiles, GetOverlappedResultWaitsOnTheFileWithoutAnEvent) {
    ConformancePipe pipe;
    OVERLAPPED request{};
    char buffer[8] = {};
    DWORD read = Poison;
    ASSERT_FALSE(ReadFile(pipe.Near(), buffer, sizeof buffer, &read, &request));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    std::thread sender([&] { pipe.FarSend("xyz"); });
    EXPECT_TRUE(GetOverlappedResult(pipe.Near(), &request, &read, TRUE));
    sender.join();
    EXPECT_EQ(read, 3u);
    EXPECT_EQ(std::string(buffer, read), "xyz");
}

TEST(ConformanceFiles, OverlappedWriteReachesTheFarEnd) {
    ConformancePipe pipe;
    Request request;
    const char bytes[] =
        "\x1b"
        "frame";
    DWORD written = Poison;
    if (!WriteFile(pipe.Near(), bytes, 6, &written, &request.Overlapped)) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        ASSERT_TRUE(GetOverlappedResult(pipe.Near(), &request.Overlapped, &written, TRUE));
    }
    EXPECT_EQ(written, 6u);
    EXPECT_TRUE(request.Signalled());
    EXPECT_EQ(pipe.FarReceive(6), std::string(bytes, 6));
}

TEST(ConformanceFiles, SynchronousFileReadsAndWrites) {
    ConformancePipe pipe(0);
    pipe.FarSend("sync");
    char buffer[8] = {};
    DWORD count = Poison;
    ASSERT_TRUE(ReadFile(pipe.Near(), buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(std::string(buffer, count), "sync");
    ASSERT_TRUE(WriteFile(pipe.Near(), "back", 4, &count, nullptr));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(pipe.FarReceive(4), "back");
}

TEST(ConformanceFiles, CancelIoAbortsThePendingRead) {
    ConformancePipe pipe;
    Request request;
    char buffer[8] = {};
    StartPendingRead(pipe.Near(), buffer, sizeof buffer, request);
    SetLastError(Poison);
    EXPECT_TRUE(CancelIo(pipe.Near()));
    EXPECT_EQ(GetLastError(), Poison);
    DWORD read = Poison;
    EXPECT_FALSE(GetOverlappedResult(pipe.Near(), &request.Overlapped, &read, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(read, 0u);
    EXPECT_TRUE(request.Signalled());
    // Nothing is pending any more: the next bytes wait for the next read.
    pipe.FarSend("later");
    DWORD count = 0;
    Request next;
    ASSERT_TRUE(ReadFile(pipe.Near(), buffer, sizeof buffer, &count, &next.Overlapped));
    EXPECT_EQ(std::string(buffer, count), "later");
}

TEST(ConformanceFiles, CancelIoLeavesOtherThreadsRequests) {
    ConformancePipe pipe;
    Request request;
    char buffer[8] = {};
    StartPendingRead(pipe.Near(), buffer, sizeof buffer, request);
    BOOL cancelled = FALSE;
    std::thread other([&] { cancelled = CancelIo(pipe.Near()); });
    other.join();
    EXPECT_TRUE(cancelled);
    DWORD read = Poison;
    EXPECT_FALSE(GetOverlappedResult(pipe.Near(), &request.Overlapped, &read, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    pipe.FarSend("kept");
    ASSERT_TRUE(GetOverlappedResult(pipe.Near(), &request.Overlapped, &read, TRUE));
    EXPECT_EQ(std::string(buffer, read), "kept");
}

// A reader pool collects and cancels on one thread what another issued.
TEST(ConformanceFiles, CancelIoExFromAnotherThreadCancelsTheGivenRequestOrAll) {
    struct Case {
        const char* Name;
        bool OnlyFirst;  // the first request's OVERLAPPED given, else null
    };
    for (const Case& c : {Case{"one request", true}, Case{"every request", false}}) {
        SCOPED_TRACE(c.Name);
        ConformancePipe pipe;
        Request first;
        Request second;
        char one[8] = {};
        char two[8] = {};
        StartPendingRead(pipe.Near(), one, sizeof one, first);
        StartPendingRead(pipe.Near(), two, sizeof two, second);
        BOOL cancelled = FALSE;
        std::thread other([&] {
            cancelled = CancelIoEx(pipe.Near(), c.OnlyFirst ? &first.Overlapped : nullptr);
        });
        other.join();
        EXPECT_TRUE(cancelled);
        DWORD read = Poison;
        EXPECT_FALSE(GetOverlappedResult(pipe.Near(), &first.Overlapped, &read, TRUE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        if (c.OnlyFirst) {
            pipe.FarSend("kept");
            ASSERT_TRUE(GetOverlappedResult(pipe.Near(), &second.Overlapped, &read, TRUE));
            EXPECT_EQ(std::string(two, read), "kept");
        } else {
            EXPECT_FALSE(GetOverlappedResult(pipe.Near(), &second.Overlapped, &read, TRUE));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        }
        // Nothing is pending any more. (What the call without a request then returns differs
        // under Wine, and the module does not look at it.)
        SetLastError(Poison);
        EXPECT_FALSE(CancelIoEx(pipe.Near(), &second.Overlapped));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    }
}

TEST(ConformanceFiles, CallsOnAClosedHandleFail) {
    ConformancePipe pipe;
    Request request;  // made first: the system may give a closed handle's value to a new object
    const HANDLE closed = pipe.Near();
    pipe.CloseNear();
    char buffer[4];
    DWORD count = 0;
    SetLastError(Poison);
    EXPECT_FALSE(ReadFile(closed, buffer, sizeof buffer, &count, &request.Overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(Poison);
    EXPECT_FALSE(WriteFile(closed, buffer, sizeof buffer, &count, &request.Overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(Poison);
    EXPECT_FALSE(CancelIo(closed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(ConformanceFiles, ControlRequestWithAnEventOutlivesATimedOutWait) {
    ConformanceControl control;
    Request request;
    SetEvent(request.Overlapped.hEvent);
    std::vector<BYTE> output(control.OutputSize() + 1);
    DWORD returned = Poison;
    ASSERT_FALSE(DeviceIoControl(control.Device(), control.Code(), nullptr, 0,
                                 control.OutputSize() ? output.data() : nullptr,
                                 control.OutputSize(), &returned, &request.Overlapped));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(HasOverlappedIoCompleted(&request.Overlapped));
    // The wait gives up; the request goes on, and its event stays reset.
    EXPECT_EQ(WaitForSingleObject(request.Overlapped.hEvent, 20), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_FALSE(HasOverlappedIoCompleted(&request.Overlapped));
    SetLastError(Poison);
    EXPECT_FALSE(GetOverlappedResult(control.Device(), &request.Overlapped, &returned, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));

    EXPECT_TRUE(CancelIo(control.Device()));
    EXPECT_FALSE(GetOverlappedResult(control.Device(), &request.Overlapped, &returned, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(returned, 0u);
    EXPECT_TRUE(request.Signalled());
}

TEST(ConformanceFiles, AutoResetEventOfARequestIsTakenByOneWait) {
    ConformancePipe pipe;
    Request request(false);
    char buffer[8] = {};
    StartPendingRead(pipe.Near(), buffer, sizeof buffer, request);
    pipe.FarSend("ab");
    ASSERT_TRUE(request.WaitSignalled());
    EXPECT_FALSE(request.Signalled()) << "the wait took the completion's signal";
    // GetOverlappedResult goes by the status, so it does not wait for the signal taken.
    DWORD read = Poison;
    SetLastError(Poison);
    EXPECT_TRUE(GetOverlappedResult(pipe.Near(), &request.Overlapped, &read, TRUE));
    EXPECT_EQ(GetLastError(), Poison);
    EXPECT_EQ(std::string(buffer, read), "ab");
    // A request that completes at once signals once too.
    pipe.FarSend("cd");
    ASSERT_TRUE(ReadFile(pipe.Near(), buffer, sizeof buffer, &read, &request.Overlapped));
    EXPECT_TRUE(request.Signalled());
    EXPECT_FALSE(request.Signalled());
}

TEST(ConformanceFiles, ClosingTheFileEndsItsPendingReadThroughTheEvent) {
    ConformancePipe pipe;
    Request request;
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    StartPendingRead(pipe.Near(), buffer, sizeof buffer, request);
    const HANDLE closed = pipe.Near();
    SetLastError(Poison);
    EXPECT_TRUE(CloseHandle(closed));
    EXPECT_EQ(GetLastError(), Poison);
    pipe.CloseNear();  // already closed; only forgets the handle
    // The cancellation writes the OVERLAPPED after CloseHandle has returned: it is read
    // only once the event says so.
    ASSERT_TRUE(request.WaitSignalled());
    EXPECT_TRUE(HasOverlappedIoCompleted(&request.Overlapped));
    EXPECT_EQ(request.Overlapped.InternalHigh, 0u);
    DWORD read = Poison;
    EXPECT_FALSE(GetOverlappedResult(closed, &request.Overlapped, &read, FALSE));
    EXPECT_EQ(GetLastError(), ConformancePipe::ClosedNearError());
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'x'));
}

struct ReadInThread {
    HANDLE File;
    OVERLAPPED* Overlapped;
    char* Buffer;
    DWORD Size;
    BOOL Started = TRUE;
    DWORD Error = 0;
};

DWORD WINAPI StartReadAndEnd(LPVOID parameter) {
    auto* read = static_cast<ReadInThread*>(parameter);
    read->Started = ReadFile(read->File, read->Buffer, read->Size, nullptr, read->Overlapped);
    read->Error = GetLastError();
    return 0;
}

TEST(ConformanceFiles, ThreadEndCancelsTheReadItIssued) {
    ConformancePipe pipe;
    Request request;
    char buffer[8] = {};
    ReadInThread read{pipe.Near(), &request.Overlapped, buffer, sizeof buffer};
    HANDLE thread = CreateThread(nullptr, 0, &StartReadAndEnd, &read, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_FALSE(read.Started);
    EXPECT_EQ(read.Error, static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(request.WaitSignalled());
    DWORD count = Poison;
    EXPECT_FALSE(GetOverlappedResult(pipe.Near(), &request.Overlapped, &count, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(count, 0u);
    // The file stays open: the bytes wait for the next read.
    pipe.FarSend("next");
    Request next;
    ASSERT_TRUE(ReadFile(pipe.Near(), buffer, sizeof buffer, &count, &next.Overlapped));
    EXPECT_EQ(std::string(buffer, count), "next");
}

TEST(ConformanceFiles, RequestThatFailedAtOnceLeavesNoCompletion) {
    ConformancePipe pipe;
    pipe.FarGone();
    Request request;
    SetEvent(request.Overlapped.hEvent);
    char buffer[8] = {};
    DWORD read = Poison;
    SetLastError(Poison);
    EXPECT_FALSE(ReadFile(pipe.Near(), buffer, sizeof buffer, &read, &request.Overlapped));
    EXPECT_EQ(GetLastError(), ConformancePipe::FarGoneError());
    EXPECT_EQ(read, 0u);
    // Nothing completed: the status stays as the call set it on entry, the event as the
    // start reset it, and GetOverlappedResult finds the request still incomplete.
    EXPECT_FALSE(HasOverlappedIoCompleted(&request.Overlapped));
    EXPECT_FALSE(request.Signalled());
    SetLastError(Poison);
    EXPECT_FALSE(GetOverlappedResult(pipe.Near(), &request.Overlapped, &read, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
}

TEST(ConformanceFiles, OpeningAMissingPathFails) {
    SetLastError(Poison);
    HANDLE file =
        CreateFileA("\\\\?\\usb#vid_0000&pid_0000#none#{00000000-0000-0000-0000-000000000000}",
                    GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
