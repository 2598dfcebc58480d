// The time scale shortens timed waits and Sleep; INFINITE and polls keep their meaning.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/win32.h"

namespace {

class TimeScale : public ::testing::Test {
protected:
    void TearDown() override { winapi::SetTimeScale(1.0); }
};

TEST_F(TimeScale, ScalesMillisecondsAndKeepsTheSpecialValues) {
    struct Case {
        double Scale;
        DWORD Milliseconds;
        DWORD Expected;
    };
    const Case cases[] = {
        {1.0, 5000, 5000},
        {0.01, 5000, 50},
        {0.01, 10, 1},      // a real wait stays a wait
        {0.01, 0, 0},       // a poll stays a poll
        {0.01, INFINITE, INFINITE},
        {0.0, 5000, 0},     // scale 0 turns every timed wait into a poll
        {2.0, 0x7FFFFFFF, INFINITE - 1},  // never reaches INFINITE by scaling
    };
    for (const Case& c : cases) {
        winapi::SetTimeScale(c.Scale);
        EXPECT_EQ(winapi::ScaledMilliseconds(c.Milliseconds), c.Expected)
            << c.Scale << " x " << c.Milliseconds;
    }
}

TEST_F(TimeScale, IgnoresScalesThatAreNotTimes) {
    winapi::SetTimeScale(0.5);
    winapi::SetTimeScale(-1.0);
    winapi::SetTimeScale(std::nan(""));
    winapi::SetTimeScale(std::numeric_limits<double>::infinity());
    EXPECT_EQ(winapi::GetTimeScale(), 0.5);
}

// Under a tiny scale an hour-long wait and sleep end at once; without the scale they would
// outlast the test's time limit.
TEST_F(TimeScale, AppliesToWaitsAndSleep) {
    winapi::SetTimeScale(1e-6);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 3600 * 1000), WAIT_TIMEOUT);
    HANDLE both[] = {event, event};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 3600 * 1000), WAIT_TIMEOUT);
    Sleep(3600 * 1000);
    CloseHandle(event);
}

}  // namespace
