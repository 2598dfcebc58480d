// Helpers of the support library's tests. On Wine the registry is the real one, so every
// test works below its own key and removes it again.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "module/Owners.h"
#include "platform/TavTools.h"

inline std::string Narrow(const WCHAR* text) {
    std::string result;
    for (; text && *text; ++text) result += static_cast<char>(*text);  // tests use ASCII only
    return result;
}

inline std::basic_string<WCHAR> Wide(const std::string& text) {
    return std::basic_string<WCHAR>(text.begin(), text.end());
}

#define SUPPORT_TEST_KEY "SOFTWARE\\Tav\\SupportTests"

// A fresh, empty SUPPORT_TEST_KEY, removed after the test.
class RegistryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, SUPPORT_TEST_KEY);
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, SUPPORT_TEST_KEY, 0, nullptr,
                                                 REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                                 nullptr, Key.put(), nullptr));
    }
    void TearDown() override {
        Key.reset();
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, SUPPORT_TEST_KEY);
    }
    void CreateSubkey(const char* name) {
        UniqueRegKey subkey;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(Key.get(), name, 0, nullptr,
                                                 REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                                 nullptr, subkey.put(), nullptr));
    }

    UniqueRegKey Key;
};
