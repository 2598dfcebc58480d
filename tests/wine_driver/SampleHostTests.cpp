// The SDK's sample host, unchanged, against a phone whose OBEX interface answers: it opens the
// stream, sends its OBEX Connect, gets the phone's answer, closes, releases and unloads.
#include "tests/wine_driver/DriverFixture.h"

#include <cstdio>
#include <string>

#include "tests/windows/ChildProcess.h"

namespace {

// The line of `output` that starts with `head`; empty when there is none.
std::string LineStarting(const std::string& output, const std::string& head) {
    for (const std::string& line : Lines(output)) {
        if (line.rfind(head, 0) == 0) return line;
    }
    return {};
}

TEST_F(DriverStage, SampleHostTalksObexWithThePhone) {
    const Bytes connect{0x80, 0x00, 0x07, 0x10, 0x00, 0xFF, 0xFE};
    // Success, OBEX 1.0, no flags, packets up to 0x2000 bytes.
    const Bytes accepted{0xA0, 0x00, 0x07, 0x10, 0x00, 0x20, 0x00};
    Phone phone = NamedPhone({"OBEX File Transfer"}, 0x00B4);
    phone.Serial = "SERIAL10";
    phone.Prefix = "6&AAAAAAAA&0";
    phone.Name = "Sample";
    phone.Interfaces[0].Echo = false;
    phone.Interfaces[0].Reply = accepted;
    const HostEvent arrived = PlugAndWait(10, phone);
    Host.reset();  // the host is the sample now

    char device[8];
    std::snprintf(device, sizeof device, "0x%04X", static_cast<unsigned>(arrived.DeviceId));
    // Its own folder is not the working folder: the module is found by its full path only.
    const ProgramRun run = RunProgram(Quoted(BesideThisProgram("sample_host.exe")) + " " +
                                          Quoted(BesideThisProgram("TavUSBMM.dll")) + " 10 1",
                                      30000);
    EXPECT_EQ(run.ExitCode, 0u) << run.Output << run.Errors;
    const std::string expected[][2] = {
        {"OpenStream(", std::string("OpenStream(") + device + ", 1): S_OK"},
        {"stream:", std::string("stream: device ") + device + " service 1"},
        {"Advise:", "Advise: S_OK"},
        {"Send:", "Send: S_OK"},
        {"frame:", "frame: 7 bytes: A0 00 07 10 00 20 00"},
        {"Close:", "Close: S_OK"},
        {"Uninitialize:", "Uninitialize: S_OK"},
        {"module unloaded", "module unloaded"},
    };
    for (const auto& [head, line] : expected) {
        EXPECT_EQ(LineStarting(run.Output, head).substr(0, line.size()), line) << run.Output;
    }
    EXPECT_EQ(run.Output.find("no answer"), std::string::npos) << run.Output;
    EXPECT_EQ(run.Output.find("connection lost"), std::string::npos) << run.Output;

    // The phone got the Connect once, and the stream left no read behind.
    EXPECT_EQ(Phones->Received(10, 0), connect);
    EXPECT_TRUE(Phones->WaitUntil(
        [&] {
            const CPhoneProgram::Counts counts = Phones->CountsOf(10, 0);
            return counts.WaitingReads == 0 &&
                   counts.Reads == counts.AnsweredReads + counts.Cancelled;
        },
        StreamLimitMs))
        << "a read left pending by the closed stream was not cancelled";
    EXPECT_EQ(Phones->Unplug(10), 0u);
    WaitNodesRemoved(10, 1);
}

}  // namespace
