// The phone driver: the control requests' data layouts, the answers a test chooses, opening
// interfaces, and the preparation and removal events.
#include <cctype>
#include <cstring>

#include "tests/sim/SimTest.h"
#include "winapi/timescale.h"

namespace sim_test {
namespace {

std::u16string Utf16At(const std::vector<BYTE>& block, std::size_t offset) {
    std::u16string text;
    for (std::size_t i = offset; i + 1 < block.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(block[i] | (block[i + 1] << 8));
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

bool ZeroOutside(const std::vector<BYTE>& block, std::size_t from, std::size_t to) {
    for (std::size_t i = 0; i < block.size(); ++i) {
        if ((i < from || i >= to) && block[i] != 0) return false;
    }
    return true;
}

DWORD HandleValue(HANDLE handle) {
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(handle));
}

class DriverTest : public SimTest {
protected:
    // A synchronous request on a file opened as the module's probes open it; gives the
    // error (0 on success) and fills `output` with what came back.
    DWORD Control(HANDLE file, DWORD code, std::vector<BYTE>& output, const void* input = nullptr,
                  DWORD inputSize = 0) {
        DWORD returned = Poison;
        if (!DeviceIoControl(file, code, const_cast<void*>(input), inputSize,
                             output.empty() ? nullptr : output.data(),
                             static_cast<DWORD>(output.size()), &returned, nullptr)) {
            return GetLastError();
        }
        output.resize(returned);
        return ERROR_SUCCESS;
    }
};

TEST_F(DriverTest, InformationBlocksCarryTheirTextsAtTheirOffsets) {
    sim::PhoneSpec layout = CompositePhone();
    layout.Interfaces[0].DeviceName = u"Zentu 6230 \u00e9";
    layout.Interfaces[0].InterfaceFlag = 0x12345678;
    const sim::PhoneId phone = sim::PlugPhone(layout);
    File file(OpenInterface(phone, 0, FILE_ATTRIBUTE_NORMAL));
    ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);

    std::vector<BYTE> info(PHONE_DEVICE_INFO_SIZE, 0xCC);
    ASSERT_EQ(Control(file.get(), IOCTL_USBPHONE_GET_DEVICE_INFO, info), ERROR_SUCCESS);
    ASSERT_EQ(info.size(), PHONE_DEVICE_INFO_SIZE);
    EXPECT_EQ(Utf16At(info, PHONE_DEVICE_NAME_OFFSET), u"Zentu 6230 \u00e9");
    EXPECT_TRUE(ZeroOutside(info, PHONE_DEVICE_NAME_OFFSET, PHONE_DEVICE_NAME_OFFSET + 2 * 12));

    std::vector<BYTE> service(PHONE_SERVICE_NAME_SIZE, 0xCC);
    ASSERT_EQ(Control(file.get(), IOCTL_USBPHONE_GET_SERVICE_NAME, service), ERROR_SUCCESS);
    ASSERT_EQ(service.size(), PHONE_SERVICE_NAME_SIZE);
    EXPECT_EQ(Utf16At(service, PHONE_SERVICE_NAME_OFFSET), u"OBEX File Transfer");
    EXPECT_TRUE(
        ZeroOutside(service, PHONE_SERVICE_NAME_OFFSET, PHONE_SERVICE_NAME_OFFSET + 2 * 18));

    std::vector<BYTE> flag(sizeof(DWORD));
    ASSERT_EQ(Control(file.get(), IOCTL_USBPHONE_GET_INTERFACE_FLAG, flag), ERROR_SUCCESS);
    DWORD value;
    std::memcpy(&value, flag.data(), sizeof value);
    EXPECT_EQ(value, 0x12345678u);

    // No service name: the block stays zero.
    File unnamed(OpenInterface(phone, 2, FILE_ATTRIBUTE_NORMAL));
    std::vector<BYTE> none(PHONE_SERVICE_NAME_SIZE, 0xCC);
    ASSERT_EQ(Control(unnamed.get(), IOCTL_USBPHONE_GET_SERVICE_NAME, none), ERROR_SUCCESS);
    EXPECT_TRUE(ZeroOutside(none, 0, 0));
}

TEST_F(DriverTest, LongTextsFillTheirBlockWithoutATerminator) {
    sim::PhoneSpec layout = CompositePhone();
    layout.Interfaces[0].DeviceName = std::u16string(600, u'n');
    layout.Interfaces[0].ServiceName = std::u16string(300, u's');
    const sim::PhoneId phone = sim::PlugPhone(layout);
    File file(OpenInterface(phone, 0, FILE_ATTRIBUTE_NORMAL));
    std::vector<BYTE> info(PHONE_DEVICE_INFO_SIZE);
    ASSERT_EQ(Control(file.get(), IOCTL_USBPHONE_GET_DEVICE_INFO, info), ERROR_SUCCESS);
    EXPECT_EQ(Utf16At(info, PHONE_DEVICE_NAME_OFFSET), std::u16string(510, u'n'));
    std::vector<BYTE> service(PHONE_SERVICE_NAME_SIZE);
    ASSERT_EQ(Control(file.get(), IOCTL_USBPHONE_GET_SERVICE_NAME, service), ERROR_SUCCESS);
    EXPECT_EQ(Utf16At(service, PHONE_SERVICE_NAME_OFFSET), std::u16string(255, u's'));
}

TEST_F(DriverTest, MalformedRequestsFailAtOnce) {
    const sim::PhoneId phone = sim::PlugPhone(CompositePhone());
    File file(OpenInterface(phone, 0, FILE_ATTRIBUTE_NORMAL));
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const DWORD good = HandleValue(event);
    const DWORD bad = HandleValue(event) + 0x4000;
    struct Case {
        DWORD Code;
        DWORD OutputSize;
        const DWORD* Input;
        DWORD InputSize;
        DWORD Error;
    };
    for (const Case& c :
         {Case{IOCTL_USBPHONE_GET_DEVICE_INFO, PHONE_DEVICE_INFO_SIZE - 1, nullptr, 0,
               ERROR_INSUFFICIENT_BUFFER},
          Case{IOCTL_USBPHONE_GET_SERVICE_NAME, 100, nullptr, 0, ERROR_INSUFFICIENT_BUFFER},
          Case{IOCTL_USBPHONE_GET_INTERFACE_FLAG, 2, nullptr, 0, ERROR_INSUFFICIENT_BUFFER},
          Case{IOCTL_USBPHONE_REGISTER_EVENT, 0, &good, 2, ERROR_INVALID_PARAMETER},
          Case{IOCTL_USBPHONE_REGISTER_EVENT, 0, &bad, 4, ERROR_INVALID_HANDLE},
          Case{IOCTL_USBPHONE_REGISTER_REMOVAL_EVENT, 0, nullptr, 0, ERROR_INVALID_PARAMETER},
          Case{CTL_CODE(FILE_DEVICE_UNKNOWN, 0x812, METHOD_BUFFERED, FILE_ANY_ACCESS), 0, nullptr,
               0, ERROR_INVALID_FUNCTION}}) {
        std::vector<BYTE> output(c.OutputSize);
        EXPECT_EQ(Control(file.get(), c.Code, output, c.Input, c.InputSize), c.Error)
            << std::hex << c.Code;
    }
    CloseHandle(event);
}

TEST_F(DriverTest, AnswersAtOnceLaterNeverOrFailing) {
    winapi::SetTimeScale(0.001);
    const sim::PhoneId phone = sim::PlugPhone(CompositePhone());
    File file(OpenInterface(phone, 1));
    struct Case {
        sim::Answer Answer;
        bool Pending;
        DWORD Error;  // of the call (failing at once) or of its completion
    };
    for (const Case& c :
         {Case{sim::Answer::AtOnce(), false, ERROR_SUCCESS},
          Case{sim::Answer::After(5000), true, ERROR_SUCCESS},
          Case{sim::Answer::Never(), true, ERROR_OPERATION_ABORTED},
          Case{sim::Answer::Fail(ERROR_NOT_SUPPORTED), false, ERROR_NOT_SUPPORTED}}) {
        sim::SetRequestAnswer(phone, 1, IOCTL_USBPHONE_GET_SERVICE_NAME, c.Answer);
        Request request;
        std::vector<BYTE> output(PHONE_SERVICE_NAME_SIZE);
        const BOOL done =
            DeviceIoControl(file.get(), IOCTL_USBPHONE_GET_SERVICE_NAME, nullptr, 0, output.data(),
                            PHONE_SERVICE_NAME_SIZE, nullptr, &request.Overlapped);
        const DWORD error = done ? ERROR_SUCCESS : GetLastError();
        if (c.Pending) {
            ASSERT_EQ(error, static_cast<DWORD>(ERROR_IO_PENDING));
            if (c.Answer.What == sim::Answer::Kind::Never) {
                EXPECT_TRUE(sim::WaitPendingRequests(phone, 1, sim::RequestKind::Control, 1, 0));
                EXPECT_TRUE(CancelIo(file.get()));
            }
            DWORD count = 0;
            EXPECT_EQ(request.Result(file.get(), &count), c.Error);
            EXPECT_EQ(count, c.Error == ERROR_SUCCESS ? PHONE_SERVICE_NAME_SIZE : 0u);
        } else {
            EXPECT_EQ(error, c.Error);
            // A request completed at once signals its event; one that failed at once does not.
            EXPECT_EQ(request.Signalled(), c.Error == ERROR_SUCCESS);
        }
        if (c.Error == ERROR_SUCCESS) {
            EXPECT_EQ(Utf16At(output, PHONE_SERVICE_NAME_OFFSET), u"SYNCML-SYNC");
        }
        EXPECT_EQ(sim::PendingRequests(phone, 1, sim::RequestKind::Control), 0u);
    }
}

TEST_F(DriverTest, PreparationIsAnsweredAsChosen) {
    winapi::SetTimeScale(0.001);
    struct Case {
        sim::Answer Preparation;
        DWORD Error;  // of the registration request
        bool SignalledAtOnce;
        bool SignalledLater;
    };
    for (const Case& c : {Case{sim::Answer::AtOnce(), ERROR_SUCCESS, true, true},
                          Case{sim::Answer::After(10000), ERROR_SUCCESS, false, true},
                          Case{sim::Answer::WhenStarted(), ERROR_SUCCESS, true, true},
                          Case{sim::Answer::Never(), ERROR_SUCCESS, false, false},
                          Case{sim::Answer::Fail(ERROR_DEVICE_NOT_CONNECTED), ERROR_DEVICE_NOT_CONNECTED, false, false},
                          Case{sim::Answer::Unsupported(), ERROR_INVALID_FUNCTION, false, false},
                          Case{sim::Answer::FailAfter(10000, ERROR_GEN_FAILURE), ERROR_GEN_FAILURE,
                               false, false}}) {
        SCOPED_TRACE(static_cast<int>(c.Preparation.What));
        sim::PhoneSpec layout = CompositePhone();
        layout.Preparation = c.Preparation;
        const sim::PhoneId phone = sim::PlugPhone(layout);
        File file(OpenInterface(phone, 0, FILE_ATTRIBUTE_NORMAL));
        HANDLE prepared = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        const DWORD value = HandleValue(prepared);
        std::vector<BYTE> none;
        // On this scale a late answer comes after 10 ms, within the request's own wait.
        EXPECT_EQ(Control(file.get(), IOCTL_USBPHONE_REGISTER_EVENT, none, &value, sizeof value),
                  c.Error);
        EXPECT_EQ(WaitForSingleObject(prepared, 0) == WAIT_OBJECT_0, c.SignalledAtOnce);
        if (c.SignalledLater) {
            EXPECT_EQ(WaitForSingleObject(prepared, 600000), WAIT_OBJECT_0);
        }
        sim::UnplugPhone(phone);
        EXPECT_EQ(WaitForSingleObject(prepared, 0) == WAIT_OBJECT_0, c.SignalledLater);
        file.Close();
        CloseHandle(prepared);
    }
}

TEST_F(DriverTest, PreparationWhenStartedWaitsForTheLastStart) {
    sim::PhoneSpec layout = CompositePhone();
    layout.Preparation = sim::Answer::WhenStarted();
    layout.Start = sim::PhoneStart::OneByOne(0);
    sim::HoldCalls(sim::Call::InterfaceStart);
    const sim::PhoneId phone = sim::BeginPlugPhone(layout);
    sim::PassCalls(sim::Call::InterfaceStart);
    ASSERT_TRUE(sim::WaitHeldCalls(sim::Call::InterfaceStart, 1, 10000));
    File file(OpenInterface(phone, 0, FILE_ATTRIBUTE_NORMAL));
    HANDLE prepared = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const DWORD value = HandleValue(prepared);
    std::vector<BYTE> none;
    EXPECT_EQ(Control(file.get(), IOCTL_USBPHONE_REGISTER_EVENT, none, &value, sizeof value),
              ERROR_SUCCESS);
    sim::PassCalls(sim::Call::InterfaceStart, 3);
    ASSERT_TRUE(sim::WaitHeldCalls(sim::Call::InterfaceStart, 1, 10000));
    EXPECT_EQ(WaitForSingleObject(prepared, 0), WAIT_TIMEOUT) << "one function still to start";
    sim::ReleaseCalls(sim::Call::InterfaceStart);
    EXPECT_TRUE(sim::WaitStarted(phone, 10000));
    EXPECT_EQ(WaitForSingleObject(prepared, 0), WAIT_OBJECT_0);
    file.Close();
    CloseHandle(prepared);
}

// Each request kind fails once and works the next time; an open refused once opens next.
TEST_F(DriverTest, ARequestThatFailsOnceWorksTheNextTime) {
    const sim::PhoneId phone = sim::PlugPhone(CompositePhone());
    sim::SetOpenError(phone, 1, ERROR_ACCESS_DENIED, 1);
    SetLastError(Poison);
    EXPECT_EQ(OpenInterface(phone, 1), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    File file(OpenInterface(phone, 1, FILE_ATTRIBUTE_NORMAL));
    ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);

    for (DWORD code : {IOCTL_USBPHONE_GET_DEVICE_INFO, IOCTL_USBPHONE_GET_SERVICE_NAME,
                       IOCTL_USBPHONE_GET_INTERFACE_FLAG}) {
        SCOPED_TRACE(code);
        sim::SetRequestAnswer(phone, 1, code, sim::Answer::Fail(ERROR_GEN_FAILURE).Next(1));
        std::vector<BYTE> output(PHONE_DEVICE_INFO_SIZE);
        EXPECT_EQ(Control(file.get(), code, output), static_cast<DWORD>(ERROR_GEN_FAILURE));
        output.assign(PHONE_DEVICE_INFO_SIZE, 0);
        EXPECT_EQ(Control(file.get(), code, output), ERROR_SUCCESS);
        EXPECT_EQ(Control(file.get(), code, output), ERROR_SUCCESS);
    }
    // Twice late, then at once.
    winapi::SetTimeScale(0.001);
    sim::SetRequestAnswer(phone, 1, IOCTL_USBPHONE_GET_SERVICE_NAME,
                          sim::Answer::FailAfter(1000, ERROR_TIMEOUT).Next(2));
    std::vector<BYTE> name(PHONE_SERVICE_NAME_SIZE);
    EXPECT_EQ(Control(file.get(), IOCTL_USBPHONE_GET_SERVICE_NAME, name),
              static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(Control(file.get(), IOCTL_USBPHONE_GET_SERVICE_NAME, name),
              static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(Control(file.get(), IOCTL_USBPHONE_GET_SERVICE_NAME, name), ERROR_SUCCESS);
    EXPECT_EQ(Utf16At(name, PHONE_SERVICE_NAME_OFFSET), u"SYNCML-SYNC");

    sim::SetWriteAnswer(phone, 1, sim::Answer::Fail(ERROR_GEN_FAILURE).Next(1));
    DWORD written = 0;
    EXPECT_FALSE(WriteFile(file.get(), "ab", 2, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_TRUE(WriteFile(file.get(), "ab", 2, &written, nullptr));
    EXPECT_EQ(written, 2u);

    // A preparation rejected once is answered at once the next time.
    sim::SetPreparation(phone, sim::Answer::Fail(ERROR_DEVICE_NOT_CONNECTED).Next(1));
    HANDLE prepared = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const DWORD value = HandleValue(prepared);
    std::vector<BYTE> none;
    EXPECT_EQ(Control(file.get(), IOCTL_USBPHONE_REGISTER_EVENT, none, &value, sizeof value),
              static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(WaitForSingleObject(prepared, 0), WAIT_TIMEOUT);
    EXPECT_EQ(Control(file.get(), IOCTL_USBPHONE_REGISTER_EVENT, none, &value, sizeof value),
              ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(prepared, 0), WAIT_OBJECT_0);
    CloseHandle(prepared);
}

// The answer that comes just after the requester gave up: its cancel finds it answered.
TEST_F(DriverTest, AnAnswerWhenCancelledCompletesTheCancelledRequest) {
    const sim::PhoneId phone = sim::PlugPhone(CompositePhone());
    File file(OpenInterface(phone, 0));
    sim::SetRequestAnswer(phone, 0, IOCTL_USBPHONE_GET_DEVICE_INFO, sim::Answer::WhenCancelled());
    for (bool byClose : {false, true}) {
        SCOPED_TRACE(byClose);
        if (byClose) {
            file.Close();
            file.Reset(OpenInterface(phone, 0));
        }
        Request request;
        std::vector<BYTE> info(PHONE_DEVICE_INFO_SIZE);
        ASSERT_FALSE(DeviceIoControl(file.get(), IOCTL_USBPHONE_GET_DEVICE_INFO, nullptr, 0,
                                     info.data(), PHONE_DEVICE_INFO_SIZE, nullptr,
                                     &request.Overlapped));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        EXPECT_FALSE(request.Signalled(0));
        if (byClose) {
            file.Close();
            ASSERT_TRUE(request.Signalled(10000));
            EXPECT_EQ(request.Overlapped.Internal, 0u);
            EXPECT_EQ(request.Overlapped.InternalHigh, PHONE_DEVICE_INFO_SIZE);
        } else {
            EXPECT_TRUE(CancelIo(file.get()));
            DWORD count = 0;
            EXPECT_EQ(request.Result(file.get(), &count), ERROR_SUCCESS);
            EXPECT_EQ(count, PHONE_DEVICE_INFO_SIZE);
        }
        EXPECT_EQ(Utf16At(info, PHONE_DEVICE_NAME_OFFSET), u"Zentu 6230");
    }
    // Unplugged first, it fails as every pending request does.
    file.Reset(OpenInterface(phone, 0));
    Request request;
    std::vector<BYTE> info(PHONE_DEVICE_INFO_SIZE);
    ASSERT_FALSE(DeviceIoControl(file.get(), IOCTL_USBPHONE_GET_DEVICE_INFO, nullptr, 0,
                                 info.data(), PHONE_DEVICE_INFO_SIZE, nullptr, &request.Overlapped));
    sim::UnplugPhone(phone);
    EXPECT_EQ(request.Result(file.get()), static_cast<DWORD>(ERROR_GEN_FAILURE));
}

TEST_F(DriverTest, RemovalEventIsSignalledOnUnplugWhileItsFileIsOpen) {
    const sim::PhoneId phone = sim::PlugPhone(CompositePhone());
    HANDLE removed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const DWORD value = HandleValue(removed);
    auto registerOn = [&](HANDLE file) {
        Request request;
        ASSERT_TRUE(DeviceIoControl(file, IOCTL_USBPHONE_REGISTER_REMOVAL_EVENT,
                                    const_cast<DWORD*>(&value), sizeof value, nullptr, 0, nullptr,
                                    &request.Overlapped));
    };
    {
        File closedFirst(OpenInterface(phone, 0));
        registerOn(closedFirst.get());
        EXPECT_EQ(sim::RemovalEvents(phone), 1u);
    }
    EXPECT_EQ(sim::RemovalEvents(phone), 0u);  // the driver drops it with its file
    File file(OpenInterface(phone, 1));
    registerOn(file.get());
    EXPECT_EQ(WaitForSingleObject(removed, 0), WAIT_TIMEOUT);
    sim::UnplugPhone(phone);
    EXPECT_EQ(WaitForSingleObject(removed, 0), WAIT_OBJECT_0);
    EXPECT_EQ(sim::RemovalEvents(phone), 0u);
    CloseHandle(removed);
}

TEST_F(DriverTest, OpeningInterfaces) {
    const sim::PhoneId phone = sim::PlugPhone(CompositePhone());
    const DWORD shared = FILE_SHARE_READ | FILE_SHARE_WRITE;
    struct Case {
        DWORD FirstShare;
        DWORD SecondShare;
        DWORD Error;
    };
    for (const Case& c :
         {Case{0, 0, ERROR_SHARING_VIOLATION}, Case{0, shared, ERROR_SHARING_VIOLATION},
          Case{shared, 0, ERROR_SHARING_VIOLATION}, Case{shared, shared, ERROR_SUCCESS},
          Case{FILE_SHARE_READ, shared, ERROR_SHARING_VIOLATION}}) {
        File first(OpenInterface(phone, 0, FILE_FLAG_OVERLAPPED, c.FirstShare));
        ASSERT_NE(first.get(), INVALID_HANDLE_VALUE);
        SetLastError(Poison);
        File second(OpenInterface(phone, 0, FILE_FLAG_OVERLAPPED, c.SecondShare));
        EXPECT_EQ(second.get() != INVALID_HANDLE_VALUE, c.Error == ERROR_SUCCESS);
        EXPECT_EQ(GetLastError(), c.Error);
    }
    // Closed, the exclusive open is possible again; paths compare without letter case.
    std::string upper = sim::InterfacePath(phone, 0);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    File exclusive(CreateFileA(upper.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_NE(exclusive.get(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(sim::OpenFiles(phone, 0), 1u);

    sim::SetOpenError(phone, 1, ERROR_ACCESS_DENIED);
    SetLastError(Poison);
    EXPECT_EQ(OpenInterface(phone, 1), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    const std::string path = sim::InterfacePath(phone, 2);
    sim::UnplugPhone(phone);
    SetLastError(Poison);
    EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(DriverTest, RequestsOnAFileOfAnUnpluggedPhoneFail) {
    const sim::PhoneId phone = sim::PlugPhone(CompositePhone());
    File file(OpenInterface(phone, 0, FILE_ATTRIBUTE_NORMAL));
    sim::UnplugPhone(phone);
    std::vector<BYTE> info(PHONE_DEVICE_INFO_SIZE);
    EXPECT_EQ(Control(file.get(), IOCTL_USBPHONE_GET_DEVICE_INFO, info),
              static_cast<DWORD>(ERROR_GEN_FAILURE));
    DWORD count;
    EXPECT_FALSE(WriteFile(file.get(), "x", 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
}

}  // namespace
}  // namespace sim_test
