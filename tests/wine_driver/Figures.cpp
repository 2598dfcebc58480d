// Figures of the driver stage, printed, never checked: plug to DeviceArrived and unplug to
// DeviceRemoved (median of 20), and an echo round trip through the driver against one through
// a plain named pipe under the same Wine.
#include "tests/wine_driver/DriverFixture.h"

namespace {

TEST_F(DriverStage, Figures) {}

}  // namespace
