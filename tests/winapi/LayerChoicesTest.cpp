// Choices of this layer where the system leaves room or where we deliberately differ: the
// registry reset for tests, refused thread and event options, thread ids, no best-fit mapping.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/win32.h"
#include "seam/Layer.h"
#include "winapi/detail/KernelObject.h"

namespace {

TEST(RegistryReset, WipesTheStoreAndLeavesOpenKeysDeleted) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Test", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::size_t open = winapi::detail::HandleCount();
    winapi::detail::ResetRegistry();
    HKEY again = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &again), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(again, nullptr);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(winapi::detail::HandleCount(), open);  // an open key is a live handle
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(winapi::detail::HandleCount(), open - 1);
}

TEST(RegistryChoices, CreatingNeedsTheRightToCreateSubkeys) {
    winapi::detail::ResetRegistry();
    HKEY reader = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "k", 0, nullptr, 0, KEY_READ, nullptr, &reader,
                              nullptr),
              ERROR_SUCCESS);
    HKEY sub = nullptr;
    EXPECT_EQ(RegCreateKeyExA(reader, "sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              ERROR_ACCESS_DENIED);
    RegCloseKey(reader);
    winapi::detail::ResetRegistry();
}

DWORD WINAPI Nothing(LPVOID) { return 0; }

TEST(ThreadChoices, RefusedOptions) {
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, &Nothing, nullptr, CREATE_SUSPENDED, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "Named"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

DWORD WINAPI ReportId(LPVOID parameter) {
    *static_cast<DWORD*>(parameter) = GetCurrentThreadId();
    return 0;
}

TEST(ThreadChoices, IdsAreStableNonZeroMultiplesOfFour) {
    const DWORD mine = GetCurrentThreadId();
    EXPECT_EQ(GetCurrentThreadId(), mine);
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(mine % 4, 0u);
    DWORD seen = 0;
    DWORD given = 0;
    HANDLE thread = CreateThread(nullptr, 0, &ReportId, &seen, 0, &given);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_EQ(seen, given);
    EXPECT_NE(seen, mine);
}

TEST(TextChoices, NoBestFitMapping) {
    const WCHAR wide[] = {0x0100, 0xFF21, 0};  // the system maps these to 'A'
    char narrow[4] = {};
    BOOL usedDefault = FALSE;
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, 4, nullptr, &usedDefault), 3);
    EXPECT_STREQ(narrow, "??");
    EXPECT_TRUE(usedDefault);
}

}  // namespace
