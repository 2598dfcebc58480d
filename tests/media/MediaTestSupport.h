// The media tests' fixture on the simulated machine: a clean machine per test.
#pragma once

#include <algorithm>

#include "sim/Machine.h"
#include "tests/media/MediaProbe.h"
#include "winapi/timescale.h"

namespace media_test {

// A clean machine per test, and nothing left behind: no window, class, notification
// registration or handle beyond what the test started with, and no log line the test did not
// expect.
class MediaTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Reset();
        HandlesBefore = sim::Handles();
    }
    void TearDown() override {
        winapi::SetTimeScale(1.0);
        EXPECT_TRUE(sim::Windows().empty());
        EXPECT_EQ(sim::WindowClasses(), 0u);
        EXPECT_EQ(sim::DeviceNotifications(), 0u);
        EXPECT_EQ(sim::Handles(), HandlesBefore);
        for (const std::string& line : Log.Lines()) {
            EXPECT_NE(std::find(ExpectedLog.begin(), ExpectedLog.end(), line), ExpectedLog.end())
                << "unexpected log line: " << line;
        }
    }
    // Lets `line` appear in the log (any number of times).
    void ExpectLog(const std::string& line) { ExpectedLog.push_back(line); }

    std::size_t HandlesBefore = 0;
    LogCapture Log;
    std::vector<std::string> ExpectedLog;
};

}  // namespace media_test
