#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "SupportTest.h"
#include "tests/common/LogCapture.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

// Captures what the library hands to its sink.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override { TavInit(nullptr, WTEXT("TavTest"), Info); }
    void TearDown() override {
        SysFreeString(Info.LogFileName);
        SysFreeString(Info.ModulePath);
        SysFreeString(Info.ModuleName);
    }
    // What the log file holds beyond `offset`, with Windows line ends as "\n".
    std::string FileFrom(long offset) const {
        std::string text;
        if (std::FILE* file = std::fopen(Narrow(Info.LogFileName).c_str(), "rb")) {
            std::fseek(file, offset, SEEK_SET);
            for (int c; (c = std::fgetc(file)) != EOF;) {
                if (c != '\r') text += static_cast<char>(c);
            }
            std::fclose(file);
        }
        return text;
    }
    long FileSize() const {
        long size = 0;
        if (std::FILE* file = std::fopen(Narrow(Info.LogFileName).c_str(), "rb")) {
            std::fseek(file, 0, SEEK_END);
            size = std::ftell(file);
            std::fclose(file);
        }
        return size;
    }

    CModuleInfo Info;
    LogCapture Log;
};

TEST_F(LogTest, InitFillsTheContext) {
    EXPECT_EQ("TavTest", Narrow(Info.ModuleName));
    EXPECT_NE(nullptr, Info.ModulePath);
    // One file per user: a fixed name in the user's folder, or the user's id in its name.
    const std::string file = Narrow(Info.LogFileName);
#ifdef _WIN32
    ASSERT_GE(file.size(), 12u);
    EXPECT_EQ("TavTools.log", file.substr(file.size() - 12));
#else
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string expected = runtime != nullptr && *runtime == '/'
                                     ? std::string(runtime) + "/TavTools.log"
                                     : "/TavTools-" + std::to_string(getuid()) + ".log";
    ASSERT_GE(file.size(), expected.size());
    EXPECT_EQ(expected, file.substr(file.size() - expected.size()));
#endif
}

TEST(LogPlace, TheEnvironmentNamesTheLogFile) {
    const char* chosen = "tav-chosen-place.log";
#ifdef _WIN32
    SetEnvironmentVariableA("TAVTOOLS_LOG", chosen);
#else
    setenv("TAVTOOLS_LOG", chosen, 1);
#endif
    CModuleInfo info;
    TavInit(nullptr, WTEXT("TavTest"), info);
#ifdef _WIN32
    SetEnvironmentVariableA("TAVTOOLS_LOG", nullptr);
#else
    unsetenv("TAVTOOLS_LOG");
#endif
    EXPECT_EQ(chosen, Narrow(info.LogFileName));
    SysFreeString(info.LogFileName);
    SysFreeString(info.ModulePath);
    SysFreeString(info.ModuleName);
}

TEST_F(LogTest, EachCallGivesOneLineToTheSinkAndTheFile) {
    struct Case {
        const char* text;  // null: the code form
        HRESULT result;
        DWORD detail;
        const char* message;
        const char* fileLine;
    };
    const Case cases[] = {
        {"Exception catched!", 0, 0, "Exception catched!", "TavTest: Exception catched!\n"},
        {nullptr, static_cast<HRESULT>(0x80043605), 1001, "hr=0x80043605 detail=1001",
         "TavTest: hr=0x80043605 detail=1001\n"},
        {nullptr, S_OK, 0, "hr=0x00000000 detail=0", "TavTest: hr=0x00000000 detail=0\n"},
        {nullptr, static_cast<HRESULT>(0x8004360A), 0xFFFFFFFFu, "hr=0x8004360A detail=4294967295",
         "TavTest: hr=0x8004360A detail=4294967295\n"},
        {"two\nlines", 0, 0, "two\nlines", "TavTest: two lines\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Log.Clear();
        const long before = FileSize();
        SetLastError(ERROR_GEN_FAILURE);
        if (c.text)
            TavLogDump(Info, c.text);
        else
            TavLogDump(Info, c.result, c.detail);
        EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), GetLastError());  // logging keeps it
        const std::vector<LogCapture::Entry> lines = Log.Entries();
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ("TavTest", lines[0].Module);
        EXPECT_EQ(c.message, lines[0].Message);
        EXPECT_NE(std::string::npos, FileFrom(before).find(c.fileLine));
    }
}

TEST_F(LogTest, ContextWithoutInitAndRemovedSink) {
    CModuleInfo empty;
    TavLogDump(empty, "no context");
    const std::vector<LogCapture::Entry> lines = Log.Entries();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("", lines[0].Module);
    EXPECT_EQ("no context", lines[0].Message);

    TavSetLogSink(nullptr, nullptr);
    TavLogDump(Info, "unseen");
    EXPECT_EQ(1u, Log.Entries().size());
}

TEST_F(LogTest, ConcurrentCallsKeepLinesWhole) {
    constexpr int Threads = 4;
    constexpr int PerThread = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < PerThread; ++i)
                TavLogDump(Info, static_cast<HRESULT>(0x80040000 + t), static_cast<DWORD>(i));
        });
    }
    for (std::thread& thread : threads) thread.join();
    const std::vector<std::string> lines = Log.Lines();
    ASSERT_EQ(static_cast<std::size_t>(Threads * PerThread), lines.size());
    std::vector<int> next(Threads, 0);
    for (const std::string& line : lines) {
        unsigned result = 0, detail = 0;
        ASSERT_EQ(2, std::sscanf(line.c_str(), "hr=0x%08X detail=%u", &result, &detail))
            << line;
        const int thread = static_cast<int>(result - 0x80040000u);
        ASSERT_LT(thread, Threads);
        EXPECT_EQ(static_cast<unsigned>(next[thread]++), detail);  // each thread's lines in order
    }
}

}  // namespace
