// The time scale applied to every timed wait and Sleep.
#include <atomic>
#include <cmath>

#include "winapi/timescale.h"

namespace winapi {
namespace {
std::atomic<double> Scale{1.0};
}

// Scales that are negative or not finite are ignored.
void SetTimeScale(double scale) {
    if (std::isfinite(scale) && scale >= 0.0) {
        Scale.store(scale);
    }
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
