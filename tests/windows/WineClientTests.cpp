// The Windows usbmm.exe with the real DLLs under Wine, on a machine without phones, as a
// user runs it: the list in both forms, a timed monitor, a bridge to a device that is not
// there, and a host whose module DLL is missing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/windows/ChildProcess.h"

namespace {

std::string Usbmm(const std::string& arguments) {
    return Quoted(BesideThisProgram("usbmm.exe")) + " " + arguments;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// list waits 7 s for the first scans: both forms run at once.
TEST(WineClient, ListWithoutPhonesIsEmptyInBothForms) {
    CChildProcess table(Usbmm("list"));
    CChildProcess json(Usbmm("list --json"));
    const ProgramRun tableRun = table.Wait();
    const ProgramRun jsonRun = json.Wait();

    EXPECT_EQ(tableRun.ExitCode, 0u) << tableRun.Errors;
    const std::vector<std::string> rows = Lines(tableRun.Output);
    ASSERT_EQ(rows.size(), 1u) << tableRun.Output;
    EXPECT_EQ(rows[0].rfind("DEVICE ", 0), 0u) << rows[0];
    EXPECT_TRUE(Contains(rows[0], "SERVICES")) << rows[0];
    EXPECT_EQ(tableRun.Errors, "");

    EXPECT_EQ(jsonRun.ExitCode, 0u) << jsonRun.Errors;
    ASSERT_EQ(Lines(jsonRun.Output).size(), 1u) << jsonRun.Output;
    const nlohmann::json list = nlohmann::json::parse(jsonRun.Output, nullptr, false);
    ASSERT_FALSE(list.is_discarded()) << jsonRun.Output;
    EXPECT_TRUE(list.is_array());
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(jsonRun.Errors, "");
}

// Started: the module initialised and the progress line came; ended: the time ran out, the
// module was uninitialised and the program exited 0 with no report line.
TEST(WineClient, MonitorRunsForItsTimeAndEnds) {
    CChildProcess text(Usbmm("monitor 2"));
    CChildProcess json(Usbmm("monitor 2 --json"));
    for (CChildProcess* monitor : {&text, &json}) {
        const ProgramRun run = monitor->Wait();
        EXPECT_EQ(run.ExitCode, 0u) << run.Errors;
        EXPECT_EQ(run.Output, "");
        EXPECT_EQ(Lines(run.Errors),
                  std::vector<std::string>{"monitoring for 2 s (Ctrl-C ends it)"});
    }
}

// A long-lived usbmm.exe daemon hosts the real DLL; list and monitor attach to it instead of
// starting a module of their own, and answer at once rather than after their first scans.
TEST(WineClient, CommandsAttachToARunningDaemon) {
    // A port of this run's own, so that parallel runs do not meet.
    const std::string port = std::to_string(20000 + GetCurrentProcessId() % 20000);
    const std::string endpoint = "127.0.0.1:" + port;
    CChildProcess daemon(Usbmm("daemon --port " + port + " --time 12"));
    ProgramRun list;
    for (int attempt = 0; attempt < 40; ++attempt) {
        list = RunProgram(Usbmm("list --connect " + endpoint));
        if (list.ExitCode == 0) break;
        Sleep(250);  // the daemon is still starting
    }
    EXPECT_EQ(list.ExitCode, 0u) << list.Errors;
    ASSERT_FALSE(Lines(list.Output).empty()) << list.Errors;
    EXPECT_EQ(Lines(list.Output)[0].rfind("DEVICE ", 0), 0u) << list.Output;
    const ProgramRun json = RunProgram(Usbmm("list --json --connect " + endpoint));
    EXPECT_EQ(json.ExitCode, 0u) << json.Errors;
    EXPECT_EQ(nlohmann::json::parse(json.Output, nullptr, false), nlohmann::json::array());
    const ProgramRun monitor = RunProgram(Usbmm("monitor 1 --connect " + endpoint));
    EXPECT_EQ(monitor.ExitCode, 0u) << monitor.Errors;
    EXPECT_TRUE(Contains(monitor.Errors, "monitoring " + endpoint)) << monitor.Errors;

    const ProgramRun served = daemon.Wait();
    EXPECT_EQ(served.ExitCode, 0u) << served.Errors;
    EXPECT_TRUE(Contains(served.Output, "attach at " + endpoint)) << served.Output;
    EXPECT_TRUE(Contains(served.Output, "Uninitialize: S_OK")) << served.Output;
}

struct FailingRun {
    const char* Arguments;
    DWORD ExitCode;
    const char* Error;  // a part of stderr
};

// Each ends without listening: nothing on stdout, and the error names what went wrong.
TEST(WineClient, BridgeToWhatIsNotThereSaysWhyInItsExitCode) {
    const FailingRun cases[] = {
        {"bridge 0x3001 1", 4, "device 0x3001 is not listed: MM_E_DEVICE_NOT_FOUND (0x80043604)"},
        {"bridge 0x3001 5 --port 0 --time 1", 4, "MM_E_DEVICE_NOT_FOUND"},
        {"bridge 0x3001 7", 2, "service"},
    };
    std::vector<std::unique_ptr<CChildProcess>> runs;
    for (const FailingRun& c : cases) {
        runs.push_back(std::make_unique<CChildProcess>(Usbmm(c.Arguments)));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].Arguments);
        const ProgramRun run = runs[i]->Wait();
        EXPECT_EQ(run.ExitCode, cases[i].ExitCode) << run.Errors;
        EXPECT_TRUE(Contains(run.Errors, cases[i].Error)) << run.Errors;
        EXPECT_EQ(run.Output, "");
    }
}

// usbmm.exe and TavTools.dll, without the module DLL, in a folder of this process's own;
// what an earlier run with the same process id left there is replaced.
class CHostWithoutModule {
public:
    CHostWithoutModule() {
        char temporary[MAX_PATH + 1] = {};
        EXPECT_NE(GetTempPathA(sizeof temporary, temporary), 0u);
        Folder = std::string(temporary) + "usbmm-no-module-" +
                 std::to_string(GetCurrentProcessId()) + "\\";
        Remove();
        EXPECT_TRUE(CreateDirectoryA(Folder.c_str(), nullptr)) << GetLastError();
        for (const char* name : Files) {
            EXPECT_TRUE(CopyFileA(BesideThisProgram(name).c_str(), (Folder + name).c_str(), TRUE))
                << name << ": " << GetLastError();
        }
    }
    ~CHostWithoutModule() { Remove(); }
    CHostWithoutModule(const CHostWithoutModule&) = delete;
    CHostWithoutModule& operator=(const CHostWithoutModule&) = delete;

    std::string Program() const { return Folder + "usbmm.exe"; }

private:
    void Remove() const {
        for (const char* name : Files) DeleteFileA((Folder + name).c_str());
        RemoveDirectoryA(Folder.c_str());
    }
    static constexpr const char* Files[] = {"usbmm.exe", "TavTools.dll"};
    std::string Folder;
};

// A copy of the module DLL in the working folder of the programs started, for as long as it
// lives.
class CStrayModuleInWorkingFolder {
public:
    CStrayModuleInWorkingFolder() {
        char folder[MAX_PATH + 1] = {};
        GetTempPathA(sizeof(folder), folder);
        Path = std::string(folder) + "TavUSBMM.dll";
        DeleteFileA(Path.c_str());
        EXPECT_TRUE(CopyFileA(BesideThisProgram("TavUSBMM.dll").c_str(), Path.c_str(), TRUE))
            << GetLastError();
    }
    ~CStrayModuleInWorkingFolder() { DeleteFileA(Path.c_str()); }
    CStrayModuleInWorkingFolder(const CStrayModuleInWorkingFolder&) = delete;
    CStrayModuleInWorkingFolder& operator=(const CStrayModuleInWorkingFolder&) = delete;

private:
    std::string Path;
};

// A host installed without the module DLL: exit code 3 and the failed load on stderr, for
// a command that needs the module and for the default one; a stray copy of the DLL in the
// working folder is not taken instead of the one beside the program.
TEST(WineClient, HostWithoutTheModuleDllSaysSo) {
    const CHostWithoutModule host;
    for (const bool stray : {false, true}) {
        SCOPED_TRACE(stray ? "stray copy in the working folder" : "no copy anywhere");
        std::optional<CStrayModuleInWorkingFolder> copy;
        if (stray) copy.emplace();
        for (const char* command : {"list", "info"}) {
            SCOPED_TRACE(command);
            const ProgramRun run = RunProgram(Quoted(host.Program()) + " " + command);
            EXPECT_EQ(run.ExitCode, 3u) << run.Errors;
            EXPECT_TRUE(Contains(run.Errors, "cannot load TavUSBMM.dll")) << run.Errors;
            EXPECT_EQ(run.Output, "");
        }
    }
}

}  // namespace

namespace {

// Options are spelled as in the Linux build: a file named from the drive's root ("/name") is a
// file, and "/json" is not an option.
TEST(WineClient, ArgumentsStartingWithASlashAreNotOptions) {
    const std::string name = "usbmm-slash-" + std::to_string(GetCurrentProcessId()) + ".json";
    // "/name" is the root of the working folder's drive on Windows; Wine may take it as a
    // path of its host system, which is its drive Z:.
    char temp[MAX_PATH + 1] = {};
    ASSERT_GT(GetTempPathA(sizeof(temp), temp), 2u);
    const std::string places[] = {std::string(temp, 2) + "\\" + name, "Z:\\" + name};
    for (const std::string& place : places) DeleteFileA(place.c_str());

    const ProgramRun snapshot = RunProgram(Usbmm("snapshot /" + name));
    EXPECT_EQ(snapshot.ExitCode, 0u) << snapshot.Errors;
    int found = 0;
    for (const std::string& place : places) found += DeleteFileA(place.c_str()) ? 1 : 0;
    EXPECT_EQ(found, 1);

    const ProgramRun list = RunProgram(Usbmm("list /json"));
    EXPECT_EQ(list.ExitCode, 2u) << list.Errors;
}

}  // namespace
