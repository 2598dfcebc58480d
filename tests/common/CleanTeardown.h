// The one "tears down clean" check of the simulated machine's tests: a test leaves no window,
// window class, notification registration, thread, open device file, device-info set or
// handle beyond what the machine held at its start, and logs no line it did not expect.
// Linux builds only (the simulated machine).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim/Machine.h"
#include "tests/common/LogCapture.h"

class CleanTeardown {
public:
    // What the machine holds now: call after sim::Reset() at the test's start.
    void Start() {
        HandlesBefore = sim::Handles();
        ThreadsBefore = sim::Threads();
    }
    // For a fixture on top of another that reset the machine and counted its handles then:
    // that count, and no thread (a machine just reset runs none).
    void Start(std::size_t handlesAtReset) {
        HandlesBefore = handlesAtReset;
        ThreadsBefore = 0;
    }
    std::size_t Handles() const { return HandlesBefore; }

    // Lets `line` appear in the log (any number of times).
    void ExpectLog(const std::string& line) { Expected.push_back(line); }

    // What the test left behind, one text each; empty when clean. A module thread that is on
    // its way out frees what it used as it ends, so this first waits (real time, bounded) for
    // the threads to end and the handles to come back. `log` may be null (no log check).
    std::vector<std::string> Left(const LogCapture* log) const {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // A thread that was ending as the test began may be gone by now: only more is left.
        while ((sim::Threads() > ThreadsBefore || sim::Handles() != HandlesBefore) &&
               std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::vector<std::string> left;
        auto count = [&](std::size_t now, std::size_t before, const char* what) {
            if (now != before) {
                left.push_back(std::to_string(now) + " " + what + " where the test began with " +
                               std::to_string(before));
            }
        };
        if (sim::Threads() > ThreadsBefore) count(sim::Threads(), ThreadsBefore, "threads");
        count(sim::Handles(), HandlesBefore, "handles");
        count(sim::Windows().size(), 0, "windows");
        count(sim::WindowClasses(), 0, "window classes");
        count(sim::DeviceNotifications(), 0, "notification registrations");
        count(sim::OpenDeviceFiles(), 0, "open device files");
        count(sim::DeviceInfoSets(), 0, "device-info sets");
        if (log != nullptr) {
            for (const std::string& line : log->Lines()) {
                if (std::find(Expected.begin(), Expected.end(), line) == Expected.end()) {
                    left.push_back("unexpected log line: " + line);
                }
            }
        }
        return left;
    }
    // Fails the running test once for each thing left behind.
    void ExpectClean(const LogCapture* log) const {
        for (const std::string& what : Left(log)) ADD_FAILURE() << "left behind: " << what;
    }

private:
    std::size_t HandlesBefore = 0;
    std::size_t ThreadsBefore = 0;
    std::vector<std::string> Expected;
};
