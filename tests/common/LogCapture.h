// Captures the support library's log messages for the lifetime of the object: the one log
// capture of the tests. Any thread; the sink runs under the library's log lock.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/TavTools.h"

class LogCapture {
public:
    LogCapture() { TavSetLogSink(&LogCapture::Sink, this); }
    ~LogCapture() { TavSetLogSink(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    struct Entry {
        std::string Module;  // the logging module's name
        std::string Message;
    };

    // The messages, in order.
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(Mutex);
        std::vector<std::string> lines;
        for (const Entry& entry : Captured) lines.push_back(entry.Message);
        return lines;
    }
    std::vector<Entry> Entries() const {
        std::lock_guard<std::mutex> lock(Mutex);
        return Captured;
    }
    int Count(const std::string& message) const {
        std::lock_guard<std::mutex> lock(Mutex);
        return static_cast<int>(std::count_if(
            Captured.begin(), Captured.end(),
            [&](const Entry& entry) { return entry.Message == message; }));
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(Mutex);
        Captured.clear();
    }

private:
    static void Sink(void* context, const char* module, const char* message) {
        auto* self = static_cast<LogCapture*>(context);
        std::lock_guard<std::mutex> lock(self->Mutex);
        self->Captured.push_back({module, message});
    }
    mutable std::mutex Mutex;
    std::vector<Entry> Captured;
};
