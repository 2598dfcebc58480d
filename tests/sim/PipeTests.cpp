// An interface's byte pipe: chunks as the phone sends them, empty and failing reads, writes
// and their answers, a phone application, cancellation, close, the end of the issuing thread,
// and unplugging.
#include <memory>
#include <stdexcept>
#include <thread>

#include "tests/sim/SimTest.h"
#include "winapi/timescale.h"

namespace sim_test {
namespace {

std::vector<BYTE> Bytes(const std::string& text) {
    return std::vector<BYTE>(text.begin(), text.end());
}

class PipeTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        Phone = sim::PlugPhone(CompositePhone());
        Near.Reset(OpenInterface(Phone, 0));
        ASSERT_NE(Near.get(), INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        Near.Close();
        SimTest::TearDown();
    }

    // Reads once; gives the error (0 on success) and what came.
    DWORD ReadOnce(DWORD size, std::string& text, bool expectPending) {
        Request request;
        std::vector<char> buffer(size);
        DWORD count = Poison;
        DWORD error = ERROR_SUCCESS;
        if (!ReadFile(Near.get(), buffer.data(), size, &count, &request.Overlapped)) {
            error = GetLastError();
            if (error != ERROR_IO_PENDING) return error;
            EXPECT_TRUE(expectPending);
            error = request.Result(Near.get(), &count);
        } else {
            EXPECT_FALSE(expectPending);
        }
        text.assign(buffer.data(), error == ERROR_SUCCESS ? count : 0);
        return error;
    }

    sim::PhoneId Phone = 0;
    File Near;
};

TEST_F(PipeTest, ReadTakesFromOneChunkAtMostItsBuffer) {
    sim::PhoneSend(Phone, 0, Bytes("abcdef"));
    sim::PhoneSend(Phone, 0, Bytes("gh"));
    std::string text;
    ASSERT_EQ(ReadOnce(4, text, false), ERROR_SUCCESS);
    EXPECT_EQ(text, "abcd");
    ASSERT_EQ(ReadOnce(100, text, false), ERROR_SUCCESS);
    EXPECT_EQ(text, "ef");
    ASSERT_EQ(ReadOnce(100, text, false), ERROR_SUCCESS);
    EXPECT_EQ(text, "gh");
}

TEST_F(PipeTest, PendingReadsCompleteInOrder) {
    Request first;
    Request second;
    char a[8];
    char b[8];
    ASSERT_FALSE(ReadFile(Near.get(), a, sizeof a, nullptr, &first.Overlapped));
    ASSERT_FALSE(ReadFile(Near.get(), b, sizeof b, nullptr, &second.Overlapped));
    EXPECT_EQ(sim::PendingRequests(Phone, 0, sim::RequestKind::Read), 2u);
    sim::PhoneSend(Phone, 0, Bytes("one"));
    DWORD count = 0;
    ASSERT_EQ(first.Result(Near.get(), &count), ERROR_SUCCESS);
    EXPECT_EQ(std::string(a, count), "one");
    EXPECT_FALSE(second.Signalled());
    sim::PhoneSend(Phone, 0, Bytes("two"));
    ASSERT_EQ(second.Result(Near.get(), &count), ERROR_SUCCESS);
    EXPECT_EQ(std::string(b, count), "two");
}

TEST_F(PipeTest, EmptyChunkCompletesAReadWithNoBytes) {
    Request request;
    char buffer[8];
    ASSERT_FALSE(ReadFile(Near.get(), buffer, sizeof buffer, nullptr, &request.Overlapped));
    sim::PhoneSend(Phone, 0, {});
    DWORD count = Poison;
    EXPECT_EQ(request.Result(Near.get(), &count), ERROR_SUCCESS);
    EXPECT_EQ(count, 0u);
}

TEST_F(PipeTest, QueuedFailureFailsTheReadThatTakesIt) {
    std::string text;
    sim::PhoneSendError(Phone, 0, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(ReadOnce(8, text, false), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    // A read that waits gets the failure through its completion.
    Request request;
    char buffer[8];
    ASSERT_FALSE(ReadFile(Near.get(), buffer, sizeof buffer, nullptr, &request.Overlapped));
    sim::PhoneSendError(Phone, 0, ERROR_GEN_FAILURE);
    EXPECT_EQ(request.Result(Near.get()), static_cast<DWORD>(ERROR_GEN_FAILURE));
}

TEST_F(PipeTest, SynchronousReadWaitsForTheFirstChunk) {
    File sync(OpenInterface(Phone, 1, 0));
    std::string text;
    std::thread reader([&] {
        char buffer[16];
        DWORD count = 0;
        if (ReadFile(sync.get(), buffer, sizeof buffer, &count, nullptr))
            text.assign(buffer, count);
    });
    ASSERT_TRUE(sim::WaitPendingRequests(Phone, 1, sim::RequestKind::Read, 1, 5000));
    sim::PhoneSend(Phone, 1, Bytes("late"));
    reader.join();
    EXPECT_EQ(text, "late");
}

TEST_F(PipeTest, WriteAnswers) {
    winapi::SetTimeScale(0.001);
    struct Case {
        sim::Answer Answer;
        DWORD Error;
        bool Delivered;
    };
    for (const Case& c : {Case{sim::Answer::AtOnce(), ERROR_SUCCESS, true},
                          Case{sim::Answer::After(5000), ERROR_SUCCESS, true},
                          Case{sim::Answer::Never(), ERROR_OPERATION_ABORTED, false},
                          Case{sim::Answer::Fail(ERROR_GEN_FAILURE), ERROR_GEN_FAILURE, false}}) {
        sim::SetWriteAnswer(Phone, 0, c.Answer);
        Request request;
        DWORD error = ERROR_SUCCESS;
        if (!WriteFile(Near.get(), "data", 4, nullptr, &request.Overlapped)) {
            error = GetLastError();
            if (error == ERROR_IO_PENDING) {
                if (c.Answer.What == sim::Answer::Kind::Never) CancelIo(Near.get());
                error = request.Result(Near.get());
            }
        }
        EXPECT_EQ(error, c.Error);
        EXPECT_EQ(sim::PhoneReceive(Phone, 0), c.Delivered ? Bytes("data") : std::vector<BYTE>{});
    }
}

TEST_F(PipeTest, PhoneApplicationAnswersWrites) {
    sim::SetPhoneApplication(Phone, 0, [this](const std::vector<BYTE>& written) {
        std::vector<BYTE> reply(written.rbegin(), written.rend());
        sim::PhoneSend(Phone, 0, reply);
    });
    Request read;
    char buffer[16];
    ASSERT_FALSE(ReadFile(Near.get(), buffer, sizeof buffer, nullptr, &read.Overlapped));
    Request write;
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(Near.get(), "ping", 4, &count, &write.Overlapped));
    EXPECT_EQ(count, 4u);
    ASSERT_EQ(read.Result(Near.get(), &count), ERROR_SUCCESS);
    EXPECT_EQ(std::string(buffer, count), "gnip");
    EXPECT_TRUE(sim::PhoneReceive(Phone, 0).empty());
}

TEST_F(PipeTest, CancelledReadCompletesAfterCancelIoReturns) {
    // Heap-held request and buffer, freed only after the completion arrived: freeing them
    // right after CancelIo would be caught, because the completion still writes into both.
    auto request = std::make_unique<OVERLAPPED>();
    request->hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    auto buffer = std::make_unique<char[]>(64);
    ASSERT_FALSE(ReadFile(Near.get(), buffer.get(), 64, nullptr, request.get()));
    ASSERT_TRUE(CancelIo(Near.get()));
    EXPECT_EQ(sim::PendingRequests(Phone, 0, sim::RequestKind::Read), 0u);
    ASSERT_EQ(WaitForSingleObject(request->hEvent, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(HasOverlappedIoCompleted(request.get()));
    DWORD count = Poison;
    EXPECT_FALSE(GetOverlappedResult(Near.get(), request.get(), &count, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(count, 0u);
    CloseHandle(request->hEvent);
}

TEST_F(PipeTest, ClosingTheFileCancelsEveryPendingRequest) {
    Request mine;
    Request other;
    char a[8];
    char b[8];
    ASSERT_FALSE(ReadFile(Near.get(), a, sizeof a, nullptr, &mine.Overlapped));
    // The other issuer stays alive: its end would cancel its read by itself.
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread issuer([&] {
        ReadFile(Near.get(), b, sizeof b, nullptr, &other.Overlapped);
        WaitForSingleObject(release, INFINITE);
    });
    EXPECT_TRUE(sim::WaitPendingRequests(Phone, 0, sim::RequestKind::Read, 2, 5000));
    const HANDLE closed = Near.get();
    Near.Close();
    EXPECT_EQ(sim::OpenFiles(Phone, 0), 0u);
    // The file is gone; the requests end through their events.
    EXPECT_TRUE(mine.Signalled(5000));
    EXPECT_TRUE(other.Signalled(5000));
    SetEvent(release);
    issuer.join();
    CloseHandle(release);
    DWORD count;
    EXPECT_FALSE(GetOverlappedResult(closed, &mine.Overlapped, &count, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(GetOverlappedResult(closed, &other.Overlapped, &count, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

// A driver keeps each request with the file it came on: a second file on the interface
// (opened with sharing), its control request answered late and then closed, takes nothing
// meant for the first file's read: neither the bytes queued while both were open nor those
// that come after.
TEST_F(PipeTest, ASecondFileAndItsLateAnswerTakeNothingOfTheFirstFilesRead) {
    Near.Close();
    Near.Reset(OpenInterface(Phone, 0, FILE_FLAG_OVERLAPPED, FILE_SHARE_READ | FILE_SHARE_WRITE));
    ASSERT_NE(Near.get(), INVALID_HANDLE_VALUE);
    File second(OpenInterface(Phone, 0, FILE_FLAG_OVERLAPPED, FILE_SHARE_READ | FILE_SHARE_WRITE));
    ASSERT_NE(second.get(), INVALID_HANDLE_VALUE);
    sim::SetRequestAnswer(Phone, 0, IOCTL_USBPHONE_GET_DEVICE_INFO, sim::Answer::WhenCancelled());
    for (bool byClose : {false, true}) {
        SCOPED_TRACE(byClose);
        if (byClose) second.Reset(OpenInterface(Phone, 0, FILE_FLAG_OVERLAPPED,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE));
        Request late;
        std::vector<BYTE> info(PHONE_DEVICE_INFO_SIZE);
        ASSERT_FALSE(DeviceIoControl(second.get(), IOCTL_USBPHONE_GET_DEVICE_INFO, nullptr, 0,
                                     info.data(), PHONE_DEVICE_INFO_SIZE, nullptr,
                                     &late.Overlapped));
        sim::PhoneSend(Phone, 0, Bytes("queued"));
        if (byClose) {
            second.Close();
        } else {
            EXPECT_TRUE(CancelIo(second.get()));
        }
        ASSERT_TRUE(late.Signalled(10000));
        EXPECT_EQ(late.Overlapped.Internal, 0u) << "answered as its cancel came";
        std::string text;
        EXPECT_EQ(ReadOnce(16, text, false), ERROR_SUCCESS);
        EXPECT_EQ(text, "queued");
        Request waiting;
        char buffer[16];
        ASSERT_FALSE(ReadFile(Near.get(), buffer, sizeof buffer, nullptr, &waiting.Overlapped));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        sim::PhoneSend(Phone, 0, Bytes("after"));
        DWORD count = 0;
        ASSERT_EQ(waiting.Result(Near.get(), &count), ERROR_SUCCESS);
        EXPECT_EQ(std::string(buffer, count), "after");
    }
}

// Any thread that issued requests, made by CreateThread or not, ends them as it ends: what
// it issued on every file is complete once the thread is gone, and nothing of another thread.
TEST_F(PipeTest, ThreadEndCompletesEveryRequestItIssuedBeforeItIsGone) {
    sim::SetRequestAnswer(Phone, 1, IOCTL_USBPHONE_GET_SERVICE_NAME, sim::Answer::Never());
    File control(OpenInterface(Phone, 1));
    Request mine;
    char kept[8];
    ASSERT_FALSE(ReadFile(Near.get(), kept, sizeof kept, nullptr, &mine.Overlapped));
    Request read;
    Request request;
    char buffer[8];
    BYTE block[PHONE_SERVICE_NAME_SIZE];
    std::thread([&] {
        ReadFile(Near.get(), buffer, sizeof buffer, nullptr, &read.Overlapped);
        DeviceIoControl(control.get(), IOCTL_USBPHONE_GET_SERVICE_NAME, nullptr, 0, block,
                        sizeof block, nullptr, &request.Overlapped);
    }).join();
    EXPECT_TRUE(HasOverlappedIoCompleted(&read.Overlapped));
    EXPECT_TRUE(HasOverlappedIoCompleted(&request.Overlapped));
    EXPECT_EQ(read.Result(Near.get()), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(request.Result(control.get()), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(sim::PendingRequests(Phone, 0, sim::RequestKind::Read), 1u);
    EXPECT_FALSE(mine.Signalled());

    struct Issue {
        HANDLE File;
        OVERLAPPED* Overlapped;
        char* Buffer;
    } issue{Near.get(), &read.Overlapped, buffer};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID parameter) -> DWORD {
            auto* i = static_cast<Issue*>(parameter);
            ReadFile(i->File, i->Buffer, 8, nullptr, i->Overlapped);
            return 0;
        },
        &issue, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_TRUE(HasOverlappedIoCompleted(&read.Overlapped)) << "ended before its handle signalled";
    EXPECT_EQ(read.Result(Near.get()), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(sim::PendingRequests(Phone, 0, sim::RequestKind::Read), 1u);

    // This thread's own read writes into this frame when it ends: end it before the frame goes.
    ASSERT_TRUE(CancelIo(Near.get()));
    EXPECT_EQ(mine.Result(Near.get()), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

TEST_F(PipeTest, UnplugFailsPendingAndLaterRequests) {
    Request read;
    char buffer[8];
    ASSERT_FALSE(ReadFile(Near.get(), buffer, sizeof buffer, nullptr, &read.Overlapped));
    sim::PhoneSend(Phone, 1, Bytes("stays unread"));
    sim::UnplugPhone(Phone);
    EXPECT_EQ(read.Result(Near.get()), static_cast<DWORD>(ERROR_GEN_FAILURE));
    std::string text;
    EXPECT_EQ(ReadOnce(8, text, false), static_cast<DWORD>(ERROR_GEN_FAILURE));
    DWORD count;
    Request write;
    EXPECT_FALSE(WriteFile(Near.get(), "x", 1, &count, &write.Overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    // Sending to a phone that is gone changes nothing.
    sim::PhoneSend(Phone, 0, Bytes("lost"));
    EXPECT_EQ(sim::PendingRequests(Phone, 0, sim::RequestKind::Read), 0u);
}

// A driver drops what the phone sends while nobody has the interface open, and what nobody
// read when the last file closes: the next open starts afresh.
TEST_F(PipeTest, BytesNobodyCouldReadAreNotHandedToTheNextOpen) {
    sim::PhoneSend(Phone, 1, Bytes("to nobody"));
    sim::PhoneSend(Phone, 0, Bytes("unread at close"));
    Near.Close();
    Near.Reset(OpenInterface(Phone, 0));
    File sync(OpenInterface(Phone, 1));
    sim::PhoneSend(Phone, 0, Bytes("fresh"));
    std::string text;
    EXPECT_EQ(ReadOnce(16, text, false), 0u);
    EXPECT_EQ(text, "fresh");
    EXPECT_EQ(sim::InterfaceOpens(Phone, 0), 2u);
}

TEST_F(PipeTest, AnUnpluggedPhoneIsForgottenOnceItsFilesClose) {
    const std::size_t phones = sim::PhoneRecords();
    sim::UnplugPhone(Phone);
    EXPECT_EQ(sim::PhoneRecords(), phones - 1);
    // The open file still sees its interface; the pipe's queries answer for it.
    EXPECT_EQ(sim::OpenFiles(Phone, 0), 1u);
    Near.Close();
    EXPECT_EQ(sim::OpenFiles(Phone, 0), 0u);
    sim::UnplugPhone(Phone);  // again: nothing to do
    sim::PhoneSend(Phone, 0, Bytes("gone"));
    for (int cycle = 0; cycle < 20; ++cycle) sim::UnplugPhone(sim::PlugPhone(CompositePhone()));
    EXPECT_EQ(sim::PhoneRecords(), phones - 1);
    EXPECT_THROW(sim::InterfacePath(Phone, 0), std::out_of_range);
}

TEST_F(PipeTest, ResetReleasesAThreadBlockedInASynchronousRequest) {
    File sync(OpenInterface(Phone, 1, 0));
    DWORD error = 0;
    std::thread reader([&] {
        char buffer[8];
        DWORD count;
        if (!ReadFile(sync.get(), buffer, sizeof buffer, &count, nullptr)) error = GetLastError();
    });
    ASSERT_TRUE(sim::WaitPendingRequests(Phone, 1, sim::RequestKind::Read, 1, 5000));
    sim::Reset();
    reader.join();
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_GEN_FAILURE));
}

}  // namespace
}  // namespace sim_test
