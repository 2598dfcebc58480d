// usbmm.exe daemon on the driver stage: one long-lived process hosts the real DLL against the
// phone bus driver, and the other commands attach to it: the list shows the plugged phone at
// once, an open carries an OBEX exchange to it by its name, and after the unplug the list is
// empty again.
#include "tests/wine_driver/DriverFixture.h"

#include <functional>
#include <string>

#include "tests/windows/ChildProcess.h"

namespace {

std::string Usbmm(const std::string& arguments) {
    return Quoted(BesideThisProgram("usbmm.exe")) + " " + arguments;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Runs `command` until its run satisfies `done` (real time, bounded): the daemon starts, and
// sees a change, a moment after the step that makes it due.
ProgramRun RunUntil(const std::string& command, const std::function<bool(const ProgramRun&)>& done) {
    ProgramRun run;
    for (int attempt = 0; attempt < 60; ++attempt) {
        run = RunProgram(command);
        if (done(run)) break;
        Sleep(250);
    }
    return run;
}

TEST_F(DriverStage, CommandsAttachToADaemonThatHostsThePhone) {
    Phone phone = NamedPhone({"OBEX File Transfer"}, 0x00B6);
    phone.Serial = "SERIAL12";
    phone.Prefix = "6&CCCCCCCC&0";
    phone.Name = "Daemon Phone";
    phone.Interfaces[0].Echo = false;
    // Success, OBEX 1.0, no flags, packets up to 0x2000 bytes.
    phone.Interfaces[0].Reply = {0xA0, 0x00, 0x07, 0x10, 0x00, 0x20, 0x00};
    (void)PlugAndWait(12, phone);
    Host.reset();  // the daemon is the host now: the interface is free for it

    // A port of this run's own, beside the one the daemon test of the Windows stage takes.
    const std::string port = std::to_string(20000 + (GetCurrentProcessId() + 1) % 20000);
    const std::string endpoint = "127.0.0.1:" + port;
    CChildProcess daemon(Usbmm("daemon --port " + port + " --time 20"));
    const ProgramRun listed = RunUntil(Usbmm("list --connect " + endpoint), [](const ProgramRun& run) {
        return run.ExitCode == 0 && Contains(run.Output, "Daemon Phone");
    });
    EXPECT_EQ(listed.ExitCode, 0u) << listed.Errors;
    EXPECT_TRUE(Contains(listed.Output, "Daemon Phone")) << listed.Output << listed.Errors;

    const ProgramRun opened =
        RunProgram(Usbmm("open \"Daemon Phone\" 1 80 00 07 10 00 FF FE -t 1 --connect " + endpoint));
    EXPECT_EQ(opened.ExitCode, 0u) << opened.Output << opened.Errors;
    EXPECT_TRUE(Contains(opened.Output, "A0 00 07 10 00 20 00")) << opened.Output;

    EXPECT_EQ(Phones->Unplug(12), 0u);
    WaitNodesRemoved(12, 1);
    const ProgramRun empty = RunUntil(Usbmm("list --connect " + endpoint), [](const ProgramRun& run) {
        return run.ExitCode == 0 && Contains(run.Output, "no devices");
    });
    EXPECT_TRUE(Contains(empty.Output, "no devices")) << empty.Output << empty.Errors;

    const ProgramRun served = daemon.Wait();
    EXPECT_EQ(served.ExitCode, 0u) << served.Errors;
    EXPECT_TRUE(Contains(served.Output, "Uninitialize: S_OK")) << served.Output;
}

}  // namespace
