// Helpers of the device tests: wide texts, records and a log fixture that fails on any log
// line the test did not announce.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/Device.h"
#include "module/Owners.h"
#include "tests/common/LogCapture.h"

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
    void TearDown() override { EXPECT_EQ(ExpectedLog, Log.Lines()); }

    std::vector<std::string> ExpectedLog;
    LogCapture Log;
};

inline const char* const FailLine = "hr=0x80004005 detail=0";
inline const char* const UnexpectedLine = "Exception catched!";
