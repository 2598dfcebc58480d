// usbmm demo, running the program: its JSON timeline holds only well-formed lines, timed and
// stepped, with the scenario's reports in their order; its text form times every line.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

struct DemoRun {
    int Exit = -1;
    std::vector<std::string> Lines;  // stdout only
};

DemoRun RunDemo(const std::string& arguments) {
    DemoRun run;
    const std::string command = std::string(USBMM_PROGRAM) + " demo " + arguments + " 2>/dev/null";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    std::string output;
    char chunk[4096];
    std::size_t read;
    while ((read = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, read);
    const int status = pclose(pipe);
    if (WIFEXITED(status)) run.Exit = WEXITSTATUS(status);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) run.Lines.push_back(line);
    return run;
}

using Event = nlohmann::json;

// What the scenario must show, in this order; each a step, an event kind and a test of its
// fields.
struct Expected {
    const char* Step;
    const char* Kind;
    std::function<bool(const Event&)> Fields;
};

bool Any(const Event&) { return true; }

TEST(DemoTimeline, JsonLinesHoldTheScenarioInOrder) {
    const DemoRun run = RunDemo("--json");
    ASSERT_EQ(run.Exit, 0);
    ASSERT_FALSE(run.Lines.empty());

    std::vector<Event> events;
    double last = 0;
    for (const std::string& line : run.Lines) {
        SCOPED_TRACE(line);
        Event event = Event::parse(line, nullptr, false);
        ASSERT_TRUE(event.is_object());
        ASSERT_TRUE(event["time"].is_number());
        ASSERT_TRUE(event["step"].is_string());
        ASSERT_TRUE(event["event"].is_string());
        EXPECT_GE(event["time"].get<double>(), last);
        last = event["time"].get<double>();
        EXPECT_NE(event["event"], "Missing");
        events.push_back(std::move(event));
    }

    const auto device = [](const char* id, int status) {
        return [=](const Event& e) { return e["device"] == id && e["status"] == status; };
    };
    const std::vector<Expected> expected = {
        {"arrivals", "DeviceArrived", device("0x3001", 0)},
        {"arrivals", "DeviceArrived", device("0x3002", 2)},
        {"services", "DeviceListed",
         [](const Event& e) {
             return e["device"] == "0x3001" &&
                    e["services"] == nlohmann::json({1, 2, 3, 4, 5, 128});
         }},
        {"services", "DataReceived", Any},
        {"obex", "ObexListing",
         [](const Event& e) {
             // OpenOBEX's success code comes without the final bit.
             return e["code"] == 0x20 &&
                    e["listing"].get<std::string>().find("name=\"readme.txt\"") !=
                        std::string::npos;
         }},
        {"obex", "ObexGet",
         [](const Event& e) { return e["content"] == "hello from the phone\n"; }},
        {"server", "IncomingConnection",
         [](const Event& e) { return e["device"] == "0x3001" && e["service"] == 3; }},
        {"server", "DataReceived", [](const Event& e) { return e["length"] == 21; }},
        // The stream's loss and the phone's removal come from different threads, in no
        // fixed order; both belong to the unplug.
        {"unplug", "Unplug", Any},
        {"unplug-device", "DeviceRemoved", device("0x3002", 2)},
        {"stop", "Left",
         [](const Event& e) { return e["windows"] == 0 && e["openDeviceFiles"] == 0; }},
    };
    std::size_t at = 0;
    for (const Expected& step : expected) {
        SCOPED_TRACE(std::string(step.Step) + " " + step.Kind);
        while (at < events.size() && !(events[at]["step"] == step.Step &&
                                       events[at]["event"] == step.Kind && step.Fields(events[at]))) {
            ++at;
        }
        ASSERT_LT(at, events.size());
        ++at;
    }

    std::vector<std::string> unplug;
    for (const Event& e : events) {
        if (e["step"] == "unplug" && e["event"] != "Step" && e["event"] != "Unplug") {
            unplug.push_back(e["event"].get<std::string>() + " " + e.value("device", ""));
        }
    }
    std::sort(unplug.begin(), unplug.end());
    // The configured device stays plugged: it is neither removed nor numbered anew.
    EXPECT_EQ(unplug, (std::vector<std::string>{"ConnectionLost 0x3001", "DeviceRemoved 0x3001",
                                                "StopServer "}));
}

TEST(DemoTimeline, EveryTextLineCarriesItsTimeOrContinuesTheOneAbove) {
    const DemoRun run = RunDemo("");
    ASSERT_EQ(run.Exit, 0);
    ASSERT_FALSE(run.Lines.empty());
    unsigned headings = 0;
    bool previousTimed = false;
    for (const std::string& line : run.Lines) {
        SCOPED_TRACE(line);
        if (line.empty()) {
            previousTimed = false;
            continue;
        }
        const bool timed = line[0] == '+' && line.find(" s ") != std::string::npos;
        EXPECT_TRUE(timed || (previousTimed && line[0] == ' '));
        if (timed && line.find(" == ") != std::string::npos) ++headings;
        previousTimed = previousTimed || timed;
    }
    EXPECT_EQ(headings, 8u);
}

}  // namespace
