// The media tests' fixture on the simulated machine: a clean machine per test.
#pragma once

#include "sim/Machine.h"
#include "tests/media/MediaProbe.h"
#include "winapi/timescale.h"

namespace media_test {

// A clean machine per test, and nothing left behind: no window, class, notification
// registration or handle beyond what the test started with.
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
    }
    std::size_t HandlesBefore = 0;
};

}  // namespace media_test
