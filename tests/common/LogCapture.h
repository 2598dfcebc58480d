// Captures the support library's log messages for the lifetime of the object.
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

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(Mutex);
        return Captured;
    }
    int Count(const std::string& message) const {
        std::lock_guard<std::mutex> lock(Mutex);
        return static_cast<int>(std::count(Captured.begin(), Captured.end(), message));
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(Mutex);
        Captured.clear();
    }

private:
    static void Sink(void* context, const char*, const char* message) {
        auto* self = static_cast<LogCapture*>(context);
        std::lock_guard<std::mutex> lock(self->Mutex);
        self->Captured.emplace_back(message);
    }
    mutable std::mutex Mutex;
    std::vector<std::string> Captured;
};
