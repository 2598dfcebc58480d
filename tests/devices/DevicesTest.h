// Helpers of the device tests: wide texts, records and a log fixture that fails on any log
// line the test did not announce.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "devices/Device.h"
#include "module/Owners.h"
#include "platform/TavTools.h"

using WideString = std::basic_string<WCHAR>;

inline WideString Text(BSTR text) {
    return text ? WideString(text, SysStringLen(text)) : WideString();
}

inline WideString Wide(const std::string& text) { return WideString(text.begin(), text.end()); }

inline DEVICE_DESCRIPTION DescriptionWithKey(const std::string& key) {
    DEVICE_DESCRIPTION description;
    description.Key = key;
    return description;
}

// A new record with the given Key and, unless null, Name.
inline CDevice* NewDevice(const std::string& key, const WCHAR* name = nullptr) {
    auto* device = new CDevice;
    device->SetDescription(DescriptionWithKey(key));
    device->SetName(name);
    return device;
}

// Captures the module's log lines; at the end the log must hold exactly ExpectedLog.
class LoggedTest : public ::testing::Test {
protected:
    void SetUp() override { TavSetLogSink(&LoggedTest::Sink, this); }
    void TearDown() override {
        TavSetLogSink(nullptr, nullptr);
        EXPECT_EQ(ExpectedLog, Lines());
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(LogMutex);
        return Log;
    }

    std::vector<std::string> ExpectedLog;

private:
    static void Sink(void* context, const char*, const char* message) {
        auto* self = static_cast<LoggedTest*>(context);
        std::lock_guard<std::mutex> guard(self->LogMutex);
        self->Log.push_back(message);
    }

    std::mutex LogMutex;
    std::vector<std::string> Log;
};

inline const char* const FailLine = "hr=0x80004005 detail=0";
inline const char* const UnexpectedLine = "Exception catched!";
