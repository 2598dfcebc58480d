#include "host/Interrupt.h"

#include <chrono>
#include <csignal>
#include <thread>

namespace {

volatile std::sig_atomic_t Pressed = 0;

extern "C" void OnInterrupt(int) {
    Pressed = 1;
}

}  // namespace

void CatchInterrupt() {
    std::signal(SIGINT, OnInterrupt);
#ifdef SIGTERM
    std::signal(SIGTERM, OnInterrupt);
#endif
}

bool Interrupted() {
    return Pressed != 0;
}

void RaiseInterrupt() {
    Pressed = 1;
}

bool WaitForInterrupt(unsigned seconds) {
    CatchInterrupt();
    // Real time: the simulated machine's time scale is for the module's own waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!Interrupted() && (seconds == 0 || std::chrono::steady_clock::now() < deadline)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Interrupted();
}
