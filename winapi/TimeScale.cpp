// The time scale applied to every timed wait and Sleep.
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

#include "winapi/timescale.h"

namespace winapi {
namespace {
using Clock = std::chrono::steady_clock;

std::atomic<double> Scale{1.0};

// The machine's clock: real time divided by the scale in force while it passed, so that a
// wait of n milliseconds moves it by n whatever the scale. A scale of 0 (waits end at once)
// moves it as if by a scale of one millionth.
struct MachineClock {
    std::mutex Lock;
    Clock::time_point Since = Clock::now();
    double Elapsed = 0.0;  // machine milliseconds up to Since
};

MachineClock& Machine() {
    static MachineClock* clock = new MachineClock;  // threads may read it during exit
    return *clock;
}

constexpr double SmallestScale = 1e-6;

// Machine lock held.
void Advance(MachineClock& clock, Clock::time_point now) {
    const double real = std::chrono::duration<double, std::milli>(now - clock.Since).count();
    const double scale = Scale.load();
    clock.Elapsed += real / (scale > SmallestScale ? scale : SmallestScale);
    clock.Since = now;
}
}  // namespace

// Scales that are negative or not finite are ignored.
void SetTimeScale(double scale) {
    if (std::isfinite(scale) && scale >= 0.0) {
        MachineClock& clock = Machine();
        std::lock_guard lock(clock.Lock);
        Advance(clock, Clock::now());
        Scale.store(scale);
    }
}

DWORD MachineMilliseconds() {
    MachineClock& clock = Machine();
    std::lock_guard lock(clock.Lock);
    Advance(clock, Clock::now());
    return static_cast<DWORD>(static_cast<unsigned long long>(clock.Elapsed));
}

double GetTimeScale() { return Scale.load(); }

// A non-zero wait stays non-zero (at least 1 ms) under a positive scale, so that a timed loop
// does not turn into a busy poll.
DWORD ScaledMilliseconds(DWORD milliseconds) {
    if (milliseconds == INFINITE) {
        return milliseconds;
    }
    double scale = Scale.load();
    double scaled = std::round(static_cast<double>(milliseconds) * scale);
    if (scaled >= static_cast<double>(INFINITE - 1)) {
        return INFINITE - 1;
    }
    DWORD result = static_cast<DWORD>(scaled);
    if (result == 0 && milliseconds != 0 && scale > 0.0) {
        result = 1;
    }
    return result;
}

}  // namespace winapi
