// The host's exit codes say which error ended a command: a stream to a device that is not
// listed or to a service the phone lacks, through the same exchange `usbmm open` runs.
#include "host/ExitCodes.h"
#include "host/Formatting.h"
#include "host/OpenCommand.h"
#include "tests/host/HostFixture.h"

namespace host_test {
namespace {

TEST_F(HostTest, AFailedOpenExitsWithTheCodeOfItsResult) {
    Start(false);
    sim::PlugPhone(ThreeServicePhone());
    ASSERT_EQ(Log.Wait(1).size(), 1u);
    const struct {
        DWORD Device;
        DWORD Service;
        int Exit;
    } cases[] = {{0x3FFF, 1, ExitNoDevice}, {0x3001, 4, ExitNoService},
                 {0x3001, 5, ExitNoService}, {0x3001, 1, ExitOk}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.Device);
        SCOPED_TRACE(entry.Service);
        OpenRequest request;
        request.Device = entry.Device;
        request.Service = entry.Service;
        request.ListenMs = 0;
        EXPECT_EQ(ExchangeOnStream(Media, request), entry.Exit);
    }
}

}  // namespace
}  // namespace host_test
