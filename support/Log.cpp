#include <chrono>
#include <cstdio>
#include <string>

#include "platform/LastError.h"
#include "platform/TavTools.h"
#include "support/Boundary.h"
#include "support/HostPaths.h"
#include "support/Text.h"

namespace {

// One lock for the sink and the file, so lines never interleave. The state lives for the
// whole process: modules log from their own static teardown.
struct LogState {
    LogState() { InitializeCriticalSection(&Lock); }
    CRITICAL_SECTION Lock;
    TavLogSink Sink = nullptr;
    void* Context = nullptr;
};

LogState& State() {
    static LogState* const state = new LogState;
    return *state;
}

class LogLock {
public:
    LogLock() { EnterCriticalSection(&State().Lock); }
    ~LogLock() { LeaveCriticalSection(&State().Lock); }
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;
};

// "YYYY-MM-DD hh:mm:ss.mmmZ", in UTC.
std::string Timestamp() {
    using namespace std::chrono;
    const auto now = floor<milliseconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{now - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d.%03dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()),
                  static_cast<int>(time.subseconds().count()));
    return text;
}

void AppendToFile(const std::string& path, const std::string& line) {
    if (std::FILE* file = std::fopen(path.c_str(), "a")) {
        std::fputs(line.c_str(), file);
        std::fclose(file);
    }
}

// Writes one line; the caller's last error survives, as a module may log before it reads it.
void WriteLine(const CModuleInfo& info, const char* message) {
    const CLastErrorKeeper keep;
    (void)LibraryBoundary([&] {
        const std::string module = WideToNarrow(info.ModuleName);
        const std::string path = info.LogFileName ? WideToNarrow(info.LogFileName) : DefaultLogFile();
        std::string text = message;
        for (char& c : text) {
            if (c == '\n' || c == '\r') c = ' ';  // one call, one line
        }
        LogLock lock;
        AppendToFile(path, Timestamp() + " [" + std::to_string(GetCurrentThreadId()) + "] " +
                               module + ": " + text + "\n");
        if (State().Sink) State().Sink(State().Context, module.c_str(), message);
        return S_OK;
    });
}

}  // namespace

void TavLogDump(const CModuleInfo& info, const char* text) { WriteLine(info, text ? text : ""); }

void TavLogDump(const CModuleInfo& info, HRESULT result, DWORD detail) {
    char message[48];
    std::snprintf(message, sizeof message, "hr=0x%08X detail=%u", static_cast<unsigned>(result),
                  static_cast<unsigned>(detail));
    WriteLine(info, message);
}

void TavSetLogSink(TavLogSink sink, void* context) {
    (void)LibraryBoundary([&] {
        LogLock lock;
        State().Sink = sink;
        State().Context = context;
        return S_OK;
    });
}
