#include "host/Interrupt.h"

#include <csignal>
#include <mutex>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "winapi/timescale.h"
#endif

namespace {

volatile std::sig_atomic_t Pressed = 0;

#ifdef _WIN32

// Set at Ctrl-C.
HANDLE PressedEvent = nullptr;

// The runtime calls the handler on a thread of its own, where an event may be set.
extern "C" void OnInterrupt(int) {
    Pressed = 1;
    SetEvent(PressedEvent);
}

#else

// Written once at Ctrl-C and never read: its read end stays readable.
int Latch[2] = {-1, -1};

extern "C" void OnInterrupt(int) {
    Pressed = 1;
    const char byte = 1;
    (void)!write(Latch[1], &byte, 1);
}

#endif

}  // namespace

void CatchInterrupt() {
    static std::once_flag once;
    std::call_once(once, [] {
#ifdef _WIN32
        PressedEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
#else
        if (pipe(Latch) != 0) return;
        fcntl(Latch[1], F_SETFL, O_NONBLOCK);
#endif
        std::signal(SIGINT, OnInterrupt);
#ifdef SIGTERM
        std::signal(SIGTERM, OnInterrupt);
#endif
    });
}

bool Interrupted() {
    return Pressed != 0;
}

void RaiseInterrupt() {
    CatchInterrupt();
    OnInterrupt(0);
}

#ifdef _WIN32

bool PauseUnlessInterrupted(DWORD milliseconds) {
    CatchInterrupt();
    if (PressedEvent == nullptr) {
        Sleep(milliseconds);
    } else {
        (void)WaitForSingleObject(PressedEvent, milliseconds);
    }
    return Interrupted();
}

bool WaitForInterrupt(unsigned seconds) {
    CatchInterrupt();
    // Real time on Windows: no time scale there.
    (void)WaitForSingleObject(PressedEvent, seconds == 0 ? INFINITE : seconds * 1000);
    return Interrupted();
}

#else

namespace {

// Real time: waits for the latch, at most `milliseconds` (INFINITE: no limit).
bool WaitForLatch(DWORD milliseconds) {
    CatchInterrupt();
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!Interrupted()) {
        int timeout = -1;
        if (milliseconds != INFINITE) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            timeout = static_cast<int>(left.count());
        }
        pollfd latch{Latch[0], POLLIN, 0};
        (void)poll(&latch, 1, timeout);
    }
    return Interrupted();
}

}  // namespace

bool PauseUnlessInterrupted(DWORD milliseconds) {
    // As long as the simulated machine's own Sleep lasts.
    return WaitForLatch(winapi::ScaledMilliseconds(milliseconds));
}

bool WaitForInterrupt(unsigned seconds) {
    // Real time: the simulated machine's time scale is for the module's own waits.
    return WaitForLatch(seconds == 0 ? INFINITE : seconds * 1000);
}

int InterruptDescriptor() {
    return Latch[0];
}

#endif
