// usbmm's command line, running the program: help on every command, usage errors, and the
// exit code and message of a failing command.
#include <gtest/gtest.h>

#include <string>

#include "host/ExitCodes.h"
#include "tests/host/UsbmmProgram.h"

namespace {

using host_test::Outcome;
using host_test::RunUsbmm;

TEST(CommandLine, EveryCommandHasHelp) {
    const char* const commands[] = {"",      "info",  "register", "unregister", "list",  "monitor",
                                    "open",  "serve", "bridge",   "demo",       "snapshot",
                                    "sim"};
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        const Outcome outcome = RunUsbmm(std::string(command) + " --help");
        EXPECT_EQ(outcome.Exit, ExitOk);
        EXPECT_NE(outcome.Output.find("Usage:"), std::string::npos) << outcome.Output;
    }
}

TEST(CommandLine, WrongCommandLinesAreUsageErrorsAndRunNothing) {
    const char* const lines[] = {"bogus",          "open",           "open 0x3001",
                                 "open 0x3001 7",  "open x 1",       "open 0x3001 1 GG",
                                 "monitor -1",     "monitor 1 2",    "serve 100000",
                                 "snapshot",       "list --jsn",     "info extra",
                                 "bridge 0x3001",  "bridge 0x3001 7", "bridge 0x3001 1 -p 70000",
                                 "demo --json --replay phone.json",
                                 "sim --bridge 7",  "sim --bridge 1:x", "sim --bridge 1:70000",
                                 "sim --time x",    "sim --listen localhost --bridge 1"};
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        const Outcome outcome = RunUsbmm(line);
        EXPECT_EQ(outcome.Exit, ExitUsage) << outcome.Output;
        EXPECT_EQ(outcome.Output.find("open device"), std::string::npos);
    }
}

TEST(CommandLine, NumberErrorsNameTheOptionAndHelpListsTheExitCodes) {
    const struct {
        const char* Line;
        const char* Message;
    } cases[] = {{"monitor abc", "seconds: \"abc\" is not a number from 0 to 86400"},
                 {"bridge 0x3001 1 --port 99999", "--port: \"99999\" is not a number from 0 to 65535"},
                 {"open 0x10000 1", "device: \"0x10000\" is not a number from 0 to 65535"},
                 {"sim --bridge 1:99999", "--bridge 1:99999: the port must be a number from 0 to 65535"}};
    for (const auto& entry : cases) {
        const Outcome outcome = RunUsbmm(entry.Line);
        EXPECT_EQ(outcome.Exit, ExitUsage) << entry.Line;
        EXPECT_NE(outcome.Output.find(entry.Message), std::string::npos) << outcome.Output;
    }
    const Outcome help = RunUsbmm("--help");
    EXPECT_NE(help.Output.find("6  a bridge cannot listen there"), std::string::npos) << help.Output;
    const Outcome version = RunUsbmm("--version");
    EXPECT_EQ(version.Exit, ExitOk);
    EXPECT_EQ(version.Output.rfind("usbmm ", 0), 0u) << version.Output;
}

// On Linux the module's machine is simulated and empty in the command's own process.
TEST(CommandLine, LinuxCommandsSayTheirMachineIsEmpty) {
    const Outcome outcome = RunUsbmm("open 0x3FFF 1 -t 0");
    EXPECT_NE(outcome.Output.find("run `usbmm sim`"), std::string::npos) << outcome.Output;
    EXPECT_NE(outcome.Output.find("--replay"), std::string::npos) << outcome.Output;
}

TEST(CommandLine, SimRunsForItsTimeWithItsBridgeAndEnds) {
    const Outcome outcome = RunUsbmm("sim --bridge 1 --json --time 1 </dev/null");
    EXPECT_EQ(outcome.Exit, ExitOk) << outcome.Output;
    EXPECT_NE(outcome.Output.find("\"event\":\"BridgeListening\""), std::string::npos)
        << outcome.Output;
    EXPECT_NE(outcome.Output.find("\"event\":\"DeviceArrived\""), std::string::npos);
    EXPECT_NE(outcome.Output.find("Uninitialize: S_OK"), std::string::npos);
}

TEST(CommandLine, AStreamToAnUnlistedDeviceNamesTheResult) {
    const Outcome outcome = RunUsbmm("open 0x3FFF 1 -t 0");
    EXPECT_EQ(outcome.Exit, ExitNoDevice);
    EXPECT_NE(outcome.Output.find("OpenStream failed: MM_E_DEVICE_NOT_FOUND (0x80043604)"),
              std::string::npos)
        << outcome.Output;
}

}  // namespace
