// Shared pieces of the machine's tests: a clean machine per test that must be left clean, a
// composite phone, owners for files and requests, and a window on its own thread that
// records the device broadcasts it receives.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/PhoneDriver.h"
#include "sim/Machine.h"
#include "tests/common/CleanTeardown.h"

namespace sim_test {

constexpr DWORD Poison = 0xDEADBEEFu;

// Resets the machine and checks at the end that the test left it clean (CleanTeardown).
class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Reset();
        Clean.Start();
    }
    void TearDown() override {
        sim::Reset();
        Clean.ExpectClean(nullptr);
    }
    CleanTeardown Clean;
};

// Interfaces 0-2 of the main class (OBEX with name and flag, SyncML, one without a service
// name), 3 of the service-0 class, 4 of the service-5 class.
sim::PhoneSpec CompositePhone();

// Closes its file at scope end.
class File {
public:
    explicit File(HANDLE handle = INVALID_HANDLE_VALUE) : Handle(handle) {}
    ~File() { Close(); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    HANDLE get() const { return Handle; }
    void Reset(HANDLE handle) {
        Close();
        Handle = handle;
    }
    void Close() {
        if (Handle != INVALID_HANDLE_VALUE) CloseHandle(Handle);
        Handle = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE Handle;
};

// Opens an interface of a phone the way the module's streams do (read, write, exclusive).
HANDLE OpenInterface(sim::PhoneId phone, std::size_t index, DWORD flags = FILE_FLAG_OVERLAPPED,
                     DWORD share = 0);

// An OVERLAPPED with its own manual-reset event.
struct Request {
    Request() { Overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Request() { CloseHandle(Overlapped.hEvent); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    bool Signalled(DWORD ms = 0) const {
        return WaitForSingleObject(Overlapped.hEvent, ms) == WAIT_OBJECT_0;
    }
    // Waits for the end and gives its error (0 on success) and count.
    DWORD Result(HANDLE file, DWORD* count = nullptr);
    OVERLAPPED Overlapped{};
};

struct DeviceChange {
    WPARAM Event;
    std::optional<DWORD> DeviceType;  // none: no record
    DWORD RecordSize = 0;
    GUID InterfaceClass{};
    std::string Name;
    DWORD Thread;
};

// A window on its own thread, optionally registered for an interface class, pumping as the
// module's notification thread does and recording every WM_DEVICECHANGE.
class NotificationWindow {
public:
    explicit NotificationWindow(std::optional<GUID> interfaceClass);
    ~NotificationWindow();
    NotificationWindow(const NotificationWindow&) = delete;
    NotificationWindow& operator=(const NotificationWindow&) = delete;

    std::vector<DeviceChange> Changes();
    std::size_t Count(WPARAM event);
    DWORD Thread() const { return OwnerThread; }
    HWND Window() const { return Owned; }

    // Called on the window's thread.
    void Record(WPARAM event, LPARAM record);

private:
    void Run(std::optional<GUID> interfaceClass);

    std::string ClassName;
    HANDLE Stop;
    HANDLE Ready;
    HWND Owned = nullptr;
    DWORD OwnerThread = 0;
    std::mutex Lock;
    std::vector<DeviceChange> Seen;
    std::thread Worker;
};

}  // namespace sim_test
