// Device-file semantics the module relies on, on a byte pipe: overlapped reads and writes,
// completion through the request's event or the file, GetOverlappedResult with and without
// waiting, and CancelIo of the calling thread's requests only.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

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

TEST(ConformanceFiles, OpeningAMissingPathFails) {
    SetLastError(Poison);
    HANDLE file =
        CreateFileA("\\\\?\\usb#vid_0000&pid_0000#none#{00000000-0000-0000-0000-000000000000}",
                    GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
