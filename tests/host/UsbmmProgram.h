// The usbmm program that the build made (USBMM_PROGRAM), run as a shell runs it.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace host_test {

struct Outcome {
    int Exit = -1;
    std::string Output;  // stdout and stderr
};

// A shell line, to its end, the stderr of its last command joined to its stdout: its exit
// and everything it wrote.
inline Outcome RunShell(const std::string& line) {
    Outcome outcome;
    const std::string command = line + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return outcome;
    char chunk[512];
    std::size_t read;
    while ((read = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) outcome.Output.append(chunk, read);
    const int status = pclose(pipe);
    if (WIFEXITED(status)) outcome.Exit = WEXITSTATUS(status);
    return outcome;
}

// The program with `arguments` (a shell line), as RunShell.
inline Outcome RunUsbmm(const std::string& arguments) {
    return RunShell(std::string(USBMM_PROGRAM) + " " + arguments);
}

}  // namespace host_test
