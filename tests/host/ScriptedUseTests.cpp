// usbmm as a script drives it, running the program: Ctrl-C ends a waiting command with exit
// 130, the sim reads its stdin to the end and says so, addresses are checked before the
// machine starts, and the commands that change something say what they did.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "host/ExitCodes.h"
#include "tests/host/UsbmmProgram.h"

namespace {

using host_test::Outcome;
using host_test::RunUsbmm;

// The program with `arguments` (a shell line), its stdin a pipe kept open; once `marker`
// shows in its output it gets SIGINT. Output read for 30 s at most.
Outcome InterruptUsbmm(const std::string& arguments, const std::string& marker) {
    Outcome outcome;
    int output[2];
    int input[2];
    if (pipe(output) != 0 || pipe(input) != 0) return outcome;
    const pid_t child = fork();
    if (child == 0) {
        dup2(input[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        dup2(output[1], STDERR_FILENO);
        close(input[1]);
        close(output[0]);
        const std::string command = "exec " + std::string(USBMM_PROGRAM) + " " + arguments;
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(output[1]);
    close(input[0]);
    bool sent = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        pollfd readable{output[0], POLLIN, 0};
        if (poll(&readable, 1, 1000) <= 0) continue;
        char chunk[512];
        const ssize_t got = read(output[0], chunk, sizeof chunk);
        if (got <= 0) break;
        outcome.Output.append(chunk, static_cast<std::size_t>(got));
        if (!sent && outcome.Output.find(marker) != std::string::npos) {
            sent = kill(child, SIGINT) == 0;
        }
    }
    if (!sent) kill(child, SIGKILL);
    close(output[0]);
    close(input[1]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) outcome.Exit = WEXITSTATUS(status);
    return outcome;
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Each command that waits without a time of its own, interrupted once it has said it waits
// (the note comes after the command has taken Ctrl-C over).
TEST(ScriptedUse, CtrlCEndsAWaitingCommandWithExit130) {
    const struct {
        const char* Line;
        const char* Marker;
    } cases[] = {{"monitor 0", "monitoring until Ctrl-C"},
                 {"monitor 0 --json", "monitoring until Ctrl-C"},
                 {"serve 0", "note: this is the Linux build"},
                 {"sim", "usbmm sim: running until Ctrl-C"},
                 {"sim --json --bridge 1", "usbmm sim: running until Ctrl-C"}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.Line);
        const Outcome outcome = InterruptUsbmm(entry.Line, entry.Marker);
        EXPECT_EQ(outcome.Exit, ExitInterrupted) << outcome.Output;
    }
    // The sim still stops its module and unplugs its machine on the way out.
    const Outcome sim = InterruptUsbmm("sim", "usbmm sim: running");
    EXPECT_NE(sim.Output.find("Uninitialize: S_OK"), std::string::npos) << sim.Output;
}

// Lines piped in, the last without its newline: each is a command, then the end of the input
// is said, and the sim goes on until its time.
TEST(ScriptedUse, TheSimReadsItsInputToTheEndAndSaysSo) {
    const Outcome outcome =
        host_test::RunShell("printf 'help\\nlist\\nbogus\\nlist' | " + std::string(USBMM_PROGRAM) +
                            " sim --json --time 1");
    const std::string& output = outcome.Output;
    EXPECT_EQ(outcome.Exit, ExitOk) << output;
    EXPECT_EQ(Count(output, "\"event\":\"Help\""), 1u) << output;
    EXPECT_NE(output.find("unplug [NAME]"), std::string::npos);
    EXPECT_EQ(Count(output, "\"event\":\"DeviceList\""), 2u) << "the last line too\n" << output;
    EXPECT_NE(output.find("unknown command: bogus"), std::string::npos);
    EXPECT_EQ(Count(output, "stdin closed; Ctrl-C or --time ends the sim"), 1u) << output;
    EXPECT_GT(output.find("stdin closed"), output.rfind("\"event\":\"DeviceList\""));
}

// What the address's form tells is told before the module starts, with its exit code.
TEST(ScriptedUse, ListenAddressesAreCheckedBeforeTheMachineStarts) {
    const struct {
        const char* Line;
        int Exit;
    } cases[] = {{"bridge 0x3001 1 --listen 999.1.1.1", ExitUsage},
                 {"bridge 0x3001 1 --listen fe80::1", ExitListen},
                 {"sim --bridge 1 --listen 999.1.1.1", ExitUsage},
                 {"sim --bridge 1 --listen fe80::1", ExitListen}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.Line);
        const Outcome outcome = RunUsbmm(std::string(entry.Line) + " </dev/null");
        EXPECT_EQ(outcome.Exit, entry.Exit) << outcome.Output;
        EXPECT_EQ(outcome.Output.find("is not listed"), std::string::npos) << outcome.Output;
        EXPECT_EQ(outcome.Output.find("arrived"), std::string::npos) << outcome.Output;
    }
    EXPECT_NE(RunUsbmm("bridge 0x3001 1 --listen fe80::1").Output.find("fe80::1%eth0"),
              std::string::npos);
}

TEST(ScriptedUse, CommandsThatChangeSomethingSayWhatTheyDid) {
    const Outcome registered = RunUsbmm("register");
    EXPECT_EQ(registered.Exit, ExitOk);
    EXPECT_NE(registered.Output.find("registered: HKEY_LOCAL_MACHINE\\"), std::string::npos)
        << registered.Output;
    const Outcome unregistered = RunUsbmm("unregister");
    EXPECT_EQ(unregistered.Exit, ExitOk);
    EXPECT_NE(unregistered.Output.find("unregistered: HKEY_LOCAL_MACHINE\\"), std::string::npos)
        << unregistered.Output;

    // A snapshot is not written over a file that is there, unless asked.
    const std::string file = testing::TempDir() + "usbmm-kept-" + std::to_string(getpid());
    { std::ofstream(file) << "kept"; }
    const Outcome refused = RunUsbmm("snapshot " + file);
    EXPECT_EQ(refused.Exit, ExitFailed);
    EXPECT_NE(refused.Output.find("--force"), std::string::npos) << refused.Output;
    std::ifstream kept(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
    EXPECT_EQ(RunUsbmm("snapshot --force " + file).Exit, ExitOk);
    std::remove(file.c_str());
}

}  // namespace
