// The owner of a request in flight: whatever way a wait ends, the request has completed
// before the owner moves on, and nothing stays pending at the driver.
#include <gtest/gtest.h>

#include "module/OverlappedRequest.h"
#include "module/Owners.h"
#include "platform/PhoneDriver.h"
#include "sim/Machine.h"
#include "tests/common/CleanTeardown.h"
#include "winapi/timescale.h"

namespace {

class OverlappedRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Reset();
        sim::SetHandleReuse(true);  // a use of a closed handle reaches another object
        Clean.Start();
        sim::InterfaceSpec main;
        main.InterfaceClass = GUID_PHONE_INTERFACE;
        main.InterfaceNumber = 1;
        main.ServiceName = u"OBEX File Transfer";
        sim::PhoneSpec layout;
        layout.Vendor = 0x1234;
        layout.Product = 0x00AB;
        layout.Interfaces.push_back(main);
        Phone = sim::PlugPhone(layout);
        File.reset(CreateFileA(sim::InterfacePath(Phone, 0).c_str(), GENERIC_READ | GENERIC_WRITE,
                               0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
        ASSERT_TRUE(File);
    }
    void TearDown() override {
        File.reset();
        sim::UnplugPhone(Phone);
        winapi::SetTimeScale(1.0);
        Clean.ExpectClean(&Log);
    }
    std::size_t Pending(sim::RequestKind kind) { return sim::PendingRequests(Phone, 0, kind); }
    bool NameQuery(COverlappedRequest& request) {
        return request.Control(File.get(), IOCTL_USBPHONE_GET_SERVICE_NAME, nullptr, 0,
                               PHONE_SERVICE_NAME_SIZE);
    }

    sim::PhoneId Phone = 0;
    UniqueFile File;
    LogCapture Log;
    CleanTeardown Clean;
};

TEST_F(OverlappedRequestTest, ARequestThatCompletesAtOnceGivesItsBytes) {
    COverlappedRequest request(PHONE_SERVICE_NAME_SIZE);
    ASSERT_TRUE(NameQuery(request));
    EXPECT_EQ(request.Wait(5000), COverlappedRequest::Outcome::Completed);
    EXPECT_EQ(request.Transferred(), PHONE_SERVICE_NAME_SIZE);
    EXPECT_EQ(request.Buffer()[PHONE_SERVICE_NAME_OFFSET], 'O');
    EXPECT_FALSE(request.Pending());
}

TEST_F(OverlappedRequestTest, ATimeoutCancelsAndDrainsAndTheOwnerCanBeUsedAgain) {
    sim::SetRequestAnswer(Phone, 0, IOCTL_USBPHONE_GET_SERVICE_NAME, sim::Answer::Never());
    winapi::SetTimeScale(0.01);
    COverlappedRequest request(PHONE_SERVICE_NAME_SIZE);
    ASSERT_TRUE(NameQuery(request));
    EXPECT_TRUE(request.Pending());
    EXPECT_EQ(request.Wait(5000), COverlappedRequest::Outcome::TimedOut);
    EXPECT_FALSE(request.Pending());
    EXPECT_EQ(Pending(sim::RequestKind::Control), 0u) << "cancelled before the wait returned";

    sim::SetRequestAnswer(Phone, 0, IOCTL_USBPHONE_GET_SERVICE_NAME, sim::Answer::AtOnce());
    ASSERT_TRUE(NameQuery(request));
    EXPECT_EQ(request.Wait(5000), COverlappedRequest::Outcome::Completed);
}

TEST_F(OverlappedRequestTest, AnInterruptEndsTheWaitAndDrainsTheRequest) {
    sim::SetRequestAnswer(Phone, 0, IOCTL_USBPHONE_GET_SERVICE_NAME, sim::Answer::Never());
    UniqueHandle stop(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    COverlappedRequest request(PHONE_SERVICE_NAME_SIZE);
    ASSERT_TRUE(NameQuery(request));
    EXPECT_EQ(request.Wait(INFINITE, stop.get()), COverlappedRequest::Outcome::Interrupted);
    EXPECT_EQ(Pending(sim::RequestKind::Control), 0u);
}

TEST_F(OverlappedRequestTest, FailuresAtOnceAndLaterCarryTheDriversError) {
    sim::SetRequestAnswer(Phone, 0, IOCTL_USBPHONE_GET_SERVICE_NAME,
                          sim::Answer::Fail(ERROR_NOT_SUPPORTED));
    COverlappedRequest request(PHONE_SERVICE_NAME_SIZE);
    EXPECT_FALSE(NameQuery(request));
    EXPECT_EQ(request.Error(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_FALSE(request.Pending());

    ASSERT_TRUE(request.Read(File.get(), PHONE_SERVICE_NAME_SIZE));
    ASSERT_TRUE(sim::WaitPendingRequests(Phone, 0, sim::RequestKind::Read, 1, 5000));
    sim::PhoneSendError(Phone, 0, ERROR_GEN_FAILURE);
    EXPECT_EQ(request.Wait(5000), COverlappedRequest::Outcome::Failed);
    EXPECT_EQ(request.Error(), static_cast<DWORD>(ERROR_GEN_FAILURE));
}

// A caller that waits on the request's event with handles of its own, then collects the
// outcome: the bytes of a read, the driver's error, or a refusal when nothing was started.
TEST_F(OverlappedRequestTest, AnOutcomeCollectedAfterTheCallersOwnWait) {
    struct Case {
        const char* Name;
        bool Fails;
    };
    for (const Case c : {Case{"completed", false}, Case{"failed", true}}) {
        SCOPED_TRACE(c.Name);
        COverlappedRequest request(16);
        UniqueHandle other(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        ASSERT_TRUE(request.Read(File.get(), 16));
        ASSERT_TRUE(sim::WaitPendingRequests(Phone, 0, sim::RequestKind::Read, 1, 5000));
        if (c.Fails) {
            sim::PhoneSendError(Phone, 0, ERROR_GEN_FAILURE);
        } else {
            sim::PhoneSend(Phone, 0, {1, 2, 3});
        }
        const HANDLE handles[2] = {other.get(), request.Event()};
        ASSERT_EQ(WaitForMultipleObjects(2, handles, FALSE, 5000), WAIT_OBJECT_0 + 1);
        EXPECT_EQ(request.Collect(), c.Fails ? COverlappedRequest::Outcome::Failed
                                             : COverlappedRequest::Outcome::Completed);
        EXPECT_FALSE(request.Pending());
        EXPECT_EQ(request.Error(), c.Fails ? static_cast<DWORD>(ERROR_GEN_FAILURE) : 0u);
        EXPECT_EQ(request.Transferred(), c.Fails ? 0u : 3u);
    }
    COverlappedRequest idle(0);
    EXPECT_EQ(idle.Collect(), COverlappedRequest::Outcome::Failed);
}

TEST_F(OverlappedRequestTest, TheOwnerCancelsAPendingReadBeforeItsBufferGoes) {
    {
        COverlappedRequest request(64);
        ASSERT_TRUE(request.Read(File.get(), 64));
        ASSERT_TRUE(request.Pending());
        EXPECT_FALSE(request.Read(File.get(), 64)) << "one request in flight at a time";
    }
    EXPECT_EQ(Pending(sim::RequestKind::Read), 0u);
    // Bytes sent now reach the next read, not the freed buffer.
    sim::PhoneSend(Phone, 0, {1, 2, 3});
    COverlappedRequest next(64);
    ASSERT_TRUE(next.Read(File.get(), 64));
    EXPECT_EQ(next.Wait(5000), COverlappedRequest::Outcome::Completed);
    EXPECT_EQ(next.Transferred(), 3u);
}

TEST_F(OverlappedRequestTest, AWriteCopiesItsBytesIntoTheBlock) {
    COverlappedRequest request(8);
    const BYTE data[3] = {0x1B, 0x00, 0x03};
    EXPECT_FALSE(request.Write(File.get(), data, 9)) << "longer than the block";
    ASSERT_TRUE(request.Write(File.get(), data, sizeof(data)));
    EXPECT_EQ(request.Wait(5000), COverlappedRequest::Outcome::Completed);
    EXPECT_EQ(sim::PhoneReceive(Phone, 0), std::vector<BYTE>(data, data + 3));
}

}  // namespace
