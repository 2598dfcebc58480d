// The seeded stress run: `stress_test --seed=N --count=C` replays a run (C plug/unplug
// cycles); without a seed one is drawn and printed. --staggered-starts, --one-off-failures
// and --late-answers (--machine-steps: all three) add those machine steps to the plugs.
// GoogleTest's own flags work as usual.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "tests/reliability/StressSchedule.h"

namespace {

stress::Options TheOptions;

// The machine steps a run takes, each off unless named.
struct StepFlag {
    const char* Name;
    bool stress::Options::*Field;
};
constexpr StepFlag StepFlagList[] = {{"--staggered-starts", &stress::Options::StaggeredStarts},
                                     {"--one-off-failures", &stress::Options::OneOffFailures},
                                     {"--late-answers", &stress::Options::LateAnswers}};

std::string StepFlags() {
    std::string flags;
    for (const StepFlag& flag : StepFlagList) {
        if (TheOptions.*flag.Field) flags += std::string(" ") + flag.Name;
    }
    return flags;
}

bool StepFlagSet(const char* argument) {
    for (const StepFlag& flag : StepFlagList) {
        if (std::strcmp(argument, flag.Name) == 0) {
            TheOptions.*flag.Field = true;
            return true;
        }
    }
    if (std::strcmp(argument, "--machine-steps") == 0) {
        for (const StepFlag& flag : StepFlagList) TheOptions.*flag.Field = true;
        return true;
    }
    return false;
}

TEST(Stress, ARandomScheduleKeepsEveryInvariant) {
    std::printf("stress seed %u, %u cycles (replay: --seed=%u --count=%u%s)\n", TheOptions.Seed,
                TheOptions.Cycles, TheOptions.Seed, TheOptions.Cycles, StepFlags().c_str());
    std::fflush(stdout);
    std::vector<std::string> failures;
    stress::Figures figures;
    {
        stress::Schedule schedule(TheOptions);
        failures = schedule.Run();
        figures = schedule.Result();
    }
    for (const std::string& failure : failures) ADD_FAILURE() << failure;
    std::printf("%u steps, %u cycles, %u streams opened (%u more while functions started), "
                "%u handed over by phones, %u restarts, "
                "%u faults injected, %llu frames to the host, %llu to phones\n",
                figures.Steps, figures.Cycles, figures.Opens, figures.StartingOpens,
                figures.HandedOver,
                figures.Restarts, figures.Faults,
                static_cast<unsigned long long>(figures.FramesIn),
                static_cast<unsigned long long>(figures.FramesOut));
    for (const auto& [call, longest] : figures.LongestScaledMs) {
        std::printf("  longest %-12s %8.0f ms on the time scale\n", call.c_str(), longest);
    }
    if (!failures.empty()) {
        std::printf("replay with --seed=%u --count=%u%s\n", TheOptions.Seed, TheOptions.Cycles,
                    StepFlags().c_str());
    }
}

bool Value(const char* argument, const char* name, unsigned& out) {
    const std::size_t length = std::strlen(name);
    if (std::strncmp(argument, name, length) != 0) return false;
    out = static_cast<unsigned>(std::stoul(argument + length));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    TheOptions.Seed = std::random_device{}();
    for (int i = 1; i < argc; ++i) {
        unsigned slack = 0;
        if (Value(argv[i], "--seed=", TheOptions.Seed) ||
            Value(argv[i], "--count=", TheOptions.Cycles)) {
            continue;
        }
        if (Value(argv[i], "--slack-ms=", slack)) {
            TheOptions.SlackMs = slack;
            continue;
        }
        if (StepFlagSet(argv[i])) continue;
        std::fprintf(stderr,
                     "usage: %s [--seed=N] [--count=CYCLES] [--slack-ms=MS] [--machine-steps] "
                     "[--staggered-starts] [--one-off-failures] [--late-answers]\n",
                     argv[0]);
        return 2;
    }
    return RUN_ALL_TESTS();
}
