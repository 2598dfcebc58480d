// The media tests' fixture on the simulated machine: a clean machine per test.
#pragma once

#include <algorithm>
#include <future>

#include "sim/Machine.h"
#include "tests/common/CleanTeardown.h"
#include "tests/common/LogCapture.h"
#include "tests/media/MediaProbe.h"
#include "winapi/timescale.h"

namespace media_test {

// Runs `call` on another thread; false when it has not returned within WaitLimit (it is
// still waited for, so nothing it uses goes meanwhile).
template <class Call>
bool ReturnsInTime(Call call) {
    auto done = std::async(std::launch::async, call);
    return done.wait_for(WaitLimit) == std::future_status::ready;
}

// A clean machine per test, and nothing left behind (CleanTeardown: no window, class,
// notification registration, thread, open file, device-info set or handle beyond what the
// test started with, and no log line the test did not expect). Closed handle values come back
// at once, as on Windows, so a use of a closed handle reaches another object instead of
// failing quietly.
class MediaTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Reset();
        sim::SetHandleReuse(true);
        Clean.Start();
    }
    void TearDown() override {
        winapi::SetTimeScale(1.0);
        Clean.ExpectClean(&Log);
    }
    // Lets `line` appear in the log (any number of times).
    void ExpectLog(const std::string& line) { Clean.ExpectLog(line); }

    LogCapture Log;
    CleanTeardown Clean;
};

}  // namespace media_test
