// Registry semantics the module and the support library rely on: paths, case-insensitive
// names, enumeration order and buffer rules, value sizes and the error codes. Each test works
// under its own key of HKEY_CURRENT_USER and removes it again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace {

constexpr DWORD Poison = 0xDEADBEEFu;
const char BasePath[] = "Software\\UsbmmConformance";

class ScopedKey {
public:
    ScopedKey() = default;
    ~ScopedKey() {
        if (Value != nullptr) {
            RegCloseKey(Value);
        }
    }
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;
    HKEY get() const { return Value; }
    HKEY* put() {
        if (Value != nullptr) {
            RegCloseKey(Value);
        }
        Value = nullptr;
        return &Value;
    }
    HKEY release() {
        HKEY value = Value;
        Value = nullptr;
        return value;
    }

private:
    HKEY Value = nullptr;
};

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        RegDeleteTreeA(HKEY_CURRENT_USER, BasePath);
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, BasePath, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, Base.put(), nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        Base.put();
        RegDeleteTreeA(HKEY_CURRENT_USER, BasePath);
    }

    void Create(const char* path) {
        ScopedKey key;
        ASSERT_EQ(RegCreateKeyExA(Base.get(), path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  key.put(), nullptr),
                  ERROR_SUCCESS)
            << path;
    }

    LONG Open(const char* path, REGSAM access, ScopedKey& key) {
        return RegOpenKeyExA(Base.get(), path, 0, access, key.put());
    }

    std::vector<std::string> Subkeys(HKEY key) {
        std::vector<std::string> names;
        for (DWORD index = 0;; ++index) {
            char name[256];
            DWORD length = sizeof name;
            LONG result = RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr,
                                        nullptr);
            if (result != ERROR_SUCCESS) {
                EXPECT_EQ(result, ERROR_NO_MORE_ITEMS);
                return names;
            }
            EXPECT_EQ(length, std::strlen(name));
            names.push_back(name);
        }
    }

    ScopedKey Base;
};

TEST_F(Registry, OpeningAMissingKeyFails) {
    Create("present");
    ScopedKey key;
    SetLastError(Poison);
    EXPECT_EQ(Open("absent", KEY_READ, key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Open("present\\absent", KEY_READ, key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Open("\\present", KEY_READ, key), ERROR_BAD_PATHNAME);
    EXPECT_EQ(Open("present", KEY_READ, key), ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), Poison);
}

TEST_F(Registry, CreateMakesTheWholePathAndNamesIgnoreCase) {
    ScopedKey key;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(Base.get(), "One\\Two\\Three", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, key.put(), &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    ASSERT_EQ(RegCreateKeyExA(Base.get(), "ONE\\two\\tHREE", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, key.put(), &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    EXPECT_EQ(Open("one\\TWO", KEY_READ, key), ERROR_SUCCESS);
    EXPECT_EQ(Open("One\\Two\\Three\\", KEY_READ, key), ERROR_SUCCESS);  // trailing separator
    EXPECT_EQ(Open("One", KEY_READ, key), ERROR_SUCCESS);
    EXPECT_EQ(Subkeys(key.get()), std::vector<std::string>{"Two"});  // the first spelling stays
}

TEST_F(Registry, KeysAreHandlesOfTheirOwnAndCloseOnce) {
    ScopedKey key;
    Create("k");
    ASSERT_EQ(Open("k", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    HKEY value = key.release();
    EXPECT_NE(value, nullptr);
    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS}) {
        EXPECT_NE(value, root);
    }
    EXPECT_EQ(RegCloseKey(value), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(value), ERROR_INVALID_HANDLE);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(value, "v", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExA(value, "x", 0, KEY_READ, key.put()), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);  // roots stay usable
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, BasePath, 0, KEY_READ, key.put()), ERROR_SUCCESS);
}

TEST_F(Registry, SubkeysEnumerateInCaseInsensitiveOrder) {
    for (const char* name : {"b", "A", "c", "Ab", "a0", "B1", "ab2"}) {
        Create(name);
    }
    const std::vector<std::string> expected = {"A", "a0", "Ab", "ab2", "b", "B1", "c"};
    EXPECT_EQ(Subkeys(Base.get()), expected);
}

TEST_F(Registry, EnumerationBufferRules) {
    Create("abc");
    char name[8];
    struct Case {
        DWORD Capacity;
        LONG Result;
        DWORD LengthAfter;
    };
    const Case cases[] = {
        {0, ERROR_MORE_DATA, 0},
        {3, ERROR_MORE_DATA, 3},  // no room for the NUL
        {4, ERROR_SUCCESS, 3},
        {8, ERROR_SUCCESS, 3},
    };
    for (const Case& c : cases) {
        DWORD length = c.Capacity;
        std::memset(name, '#', sizeof name);
        EXPECT_EQ(RegEnumKeyExA(Base.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr),
                  c.Result)
            << c.Capacity;
        EXPECT_EQ(length, c.LengthAfter) << c.Capacity;
        if (c.Result == ERROR_SUCCESS) {
            EXPECT_STREQ(name, "abc");
        }
    }
    DWORD length = sizeof name;
    DWORD reserved = 0;
    EXPECT_EQ(RegEnumKeyExA(Base.get(), 1, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegEnumKeyExA(Base.get(), 0, name, &length, &reserved, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    FILETIME written = {0, 0};
    char keyClass[4] = "xy";
    DWORD classLength = sizeof keyClass;
    length = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(Base.get(), 0, name, &length, nullptr, keyClass, &classLength,
                            &written),
              ERROR_SUCCESS);
    EXPECT_EQ(classLength, 0u);
    EXPECT_NE(written.dwHighDateTime, 0u);
}

TEST_F(Registry, ValueSizesAndErrors) {
    const DWORD number = 0x12345678;
    SetLastError(Poison);
    ASSERT_EQ(RegSetValueExA(Base.get(), "Text", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>("phone"), 6),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(Base.get(), "Number", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&number), sizeof number),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(Base.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("d"), 2),
              ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), Poison);

    DWORD type = 0;
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(Base.get(), "TEXT", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, 6u);  // with the NUL

    BYTE data[16];
    size = 3;
    type = 0;
    EXPECT_EQ(RegQueryValueExA(Base.get(), "Text", nullptr, &type, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    size = sizeof data;
    EXPECT_EQ(RegQueryValueExA(Base.get(), "Text", nullptr, nullptr, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 6u);
    EXPECT_STREQ(reinterpret_cast<const char*>(data), "phone");

    DWORD read = 0;
    size = sizeof read;
    EXPECT_EQ(RegQueryValueExA(Base.get(), "number", nullptr, &type, reinterpret_cast<BYTE*>(&read),
                               &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(read, number);

    size = sizeof data;
    EXPECT_EQ(RegQueryValueExA(Base.get(), "", nullptr, nullptr, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 2u);

    size = sizeof data;
    EXPECT_EQ(RegQueryValueExA(Base.get(), "Missing", nullptr, nullptr, data, &size),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(size, static_cast<DWORD>(sizeof data));
    EXPECT_EQ(RegQueryValueExA(Base.get(), "Text", nullptr, nullptr, data, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExA(Base.get(), "Text", nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);  // only asks whether it exists

    EXPECT_EQ(RegDeleteValueA(Base.get(), "text"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(Base.get(), "Text"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExA(Base.get(), "Text", nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, RightsOfTheHandleAreChecked) {
    Create("k\\sub");
    ScopedKey reader;
    ASSERT_EQ(Open("k", KEY_READ, reader), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(reader.get(), "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(Subkeys(reader.get()), std::vector<std::string>{"sub"});
    ScopedKey querier;
    ASSERT_EQ(Open("k", KEY_QUERY_VALUE, querier), ERROR_SUCCESS);
    char name[16];
    DWORD length = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(querier.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_ACCESS_DENIED);
}

TEST_F(Registry, DeletingKeys) {
    Create("tree\\branch\\leaf");
    Create("single");
    EXPECT_EQ(RegDeleteKeyA(Base.get(), "tree"), ERROR_ACCESS_DENIED);  // has subkeys
    EXPECT_EQ(RegDeleteKeyA(Base.get(), "absent"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyA(Base.get(), "TREE\\Branch\\Leaf"), ERROR_SUCCESS);

    ScopedKey open;
    ASSERT_EQ(Open("single", KEY_ALL_ACCESS, open), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(Base.get(), "single"), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(open.get(), "v", nullptr, nullptr, nullptr, &size),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegSetValueExA(open.get(), "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(open.release()), ERROR_SUCCESS);

    EXPECT_EQ(RegDeleteTreeA(Base.get(), "absent"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteTreeA(Base.get(), "tree"), ERROR_SUCCESS);
    EXPECT_TRUE(Subkeys(Base.get()).empty());
}

TEST_F(Registry, DeleteTreeWithoutSubkeyEmptiesTheKey) {
    Create("a\\b");
    ASSERT_EQ(RegSetValueExA(Base.get(), "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2),
              ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeA(Base.get(), nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(Subkeys(Base.get()).empty());
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(Base.get(), "v", nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    ScopedKey again;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, BasePath, 0, KEY_READ, again.put()), ERROR_SUCCESS);
}

}  // namespace
