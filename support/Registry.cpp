// Registry access through the ANSI calls; wide names and texts are converted with CP_ACP.
// Outputs are written only on success.
#include <cstring>
#include <string>
#include <vector>

#include "platform/LastError.h"
#include "platform/TavTools.h"
#include "support/Boundary.h"
#include "support/Text.h"

namespace {

HRESULT RegistryResult(LONG error) {
    return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(error);
}

const HRESULT NotOpen = HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
const HRESULT WrongType = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

}  // namespace

TavRegistry::TavRegistry() : Key(nullptr) {}

TavRegistry::~TavRegistry() { Close(); }

void TavRegistry::Close() {
    if (!Key) return;
    const CLastErrorKeeper keep;
    RegCloseKey(Key);
    Key = nullptr;
}

HRESULT TavRegistry::Open(HKEY root, LPCWSTR path, DWORD mode) {
    return LibraryBoundary([&] {
        if (!path || (mode != TAV_REG_MODE_READ && mode != TAV_REG_MODE_WRITE)) return E_INVALIDARG;
        Close();
        // Callers build paths from a base that ends with a separator; the key is the same.
        std::string narrow = WideToNarrow(path);
        while (!narrow.empty() && narrow.back() == '\\') narrow.pop_back();
        // Separators alone name no key; opening the root itself instead would be a surprise.
        if (narrow.empty() && path[0] != 0) return E_INVALIDARG;
        HKEY key = nullptr;
        const LONG error =
            mode == TAV_REG_MODE_READ
                ? RegOpenKeyExA(root, narrow.c_str(), 0, KEY_READ, &key)
                : RegCreateKeyExA(root, narrow.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
        if (error == ERROR_SUCCESS) Key = key;
        return RegistryResult(error);
    });
}

HRESULT TavRegistry::GetValue(LPCWSTR name, DWORD* value) {
    return LibraryBoundary([&] {
        if (!value) return E_POINTER;
        if (!Key) return NotOpen;
        DWORD type = REG_NONE;
        DWORD data = 0;
        DWORD size = sizeof data;
        const LONG error = RegQueryValueExA(Key, WideToNarrow(name).c_str(), nullptr, &type,
                                            reinterpret_cast<BYTE*>(&data), &size);
        if (error == ERROR_MORE_DATA) return WrongType;
        if (error != ERROR_SUCCESS) return RegistryResult(error);
        if (type != REG_DWORD || size != sizeof data) return WrongType;
        *value = data;
        return S_OK;
    });
}

HRESULT TavRegistry::GetString(LPCWSTR name, BSTR* value) {
    return LibraryBoundary([&] {
        if (!value) return E_POINTER;
        if (!Key) return NotOpen;
        const std::string narrowName = WideToNarrow(name);
        DWORD type = REG_NONE;
        DWORD size = 0;
        LONG error = RegQueryValueExA(Key, narrowName.c_str(), nullptr, &type, nullptr, &size);
        std::string data;
        while (error == ERROR_SUCCESS && type == REG_SZ) {
            data.resize(size);
            error = RegQueryValueExA(Key, narrowName.c_str(), nullptr, &type,
                                     reinterpret_cast<BYTE*>(data.data()), &size);
            if (error == ERROR_SUCCESS) {
                data.resize(size);
                break;
            }
            if (error == ERROR_MORE_DATA) error = ERROR_SUCCESS;  // it grew meanwhile: size is new
        }
        if (error != ERROR_SUCCESS) return RegistryResult(error);
        if (type != REG_SZ) return WrongType;
        // The stored terminator, or a missing one, is not part of the text.
        if (const auto end = data.find('\0'); end != std::string::npos) data.resize(end);
        *value = AnsiToBstr(data.data(), static_cast<int>(data.size()));
        return S_OK;
    });
}

HRESULT TavRegistry::SetValue(LPCWSTR name, DWORD value) {
    return LibraryBoundary([&] {
        if (!Key) return NotOpen;
        return RegistryResult(RegSetValueExA(Key, WideToNarrow(name).c_str(), 0, REG_DWORD,
                                             reinterpret_cast<const BYTE*>(&value),
                                             sizeof value));
    });
}

HRESULT TavRegistry::SetString(LPCWSTR name, LPCWSTR value) {
    return LibraryBoundary([&] {
        if (!value) return E_POINTER;
        if (!Key) return NotOpen;
        const std::string text = WideToNarrow(value);
        return RegistryResult(RegSetValueExA(Key, WideToNarrow(name).c_str(), 0, REG_SZ,
                                             reinterpret_cast<const BYTE*>(text.c_str()),
                                             static_cast<DWORD>(text.size() + 1)));
    });
}

HRESULT TavRegistry::EnumerateKeys(DWORD* count, TAV_REG_VALUE** values) {
    return LibraryBoundary([&] {
        if (!count || !values) return E_POINTER;
        if (!Key) return NotOpen;
        std::vector<std::string> names;
        for (DWORD index = 0;; ++index) {
            char name[256];  // key names have at most 255 characters
            DWORD length = sizeof name;
            const LONG error =
                RegEnumKeyExA(Key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (error == ERROR_NO_MORE_ITEMS) break;
            // A name too long for a key name cannot be opened by name either: skipped, so that
            // it does not cost every other key.
            if (error == ERROR_MORE_DATA) continue;
            if (error != ERROR_SUCCESS) return RegistryResult(error);
            names.emplace_back(name, length);
        }
        if (names.empty()) {
            *count = 0;
            *values = nullptr;
            return S_OK;
        }
        // One block: the array, then each name with its terminator.
        std::vector<int> lengths;
        std::size_t bytes = names.size() * sizeof(TAV_REG_VALUE);
        for (const std::string& name : names) {
            const int length =
                MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()),
                                    nullptr, 0);
            lengths.push_back(length);
            bytes += (static_cast<std::size_t>(length) + 1) * sizeof(WCHAR);
        }
        auto* block = static_cast<TAV_REG_VALUE*>(CoTaskMemAlloc(bytes));
        if (!block) return E_OUTOFMEMORY;
        auto* text = reinterpret_cast<WCHAR*>(block + names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            MultiByteToWideChar(CP_ACP, 0, names[i].data(), static_cast<int>(names[i].size()),
                                text, lengths[i]);
            text[lengths[i]] = 0;
            block[i].Name = text;
            block[i].NameLength = static_cast<DWORD>(lengths[i]);
            text += lengths[i] + 1;
        }
        *count = static_cast<DWORD>(names.size());
        *values = block;
        return S_OK;
    });
}
