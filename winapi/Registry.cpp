// The registry: one in-memory store per process under one lock. Open keys are kernel handles
// of their own kind; the predefined roots are fixed values outside the handle table.
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "seam/Layer.h"
#include "winapi/detail/Ansi.h"
#include "winapi/detail/KernelObject.h"
#include "winapi/registry.h"

namespace {

// Names compare without regard to case, by their lower-case form (so "_" sorts before "A"),
// which gives the order of subkey enumeration.
struct NameLess {
    bool operator()(const std::string& a, const std::string& b) const {
        std::size_t n = a.size() < b.size() ? a.size() : b.size();
        for (std::size_t i = 0; i < n; ++i) {
            auto x = static_cast<unsigned char>(winapi::detail::AnsiLower(a[i]));
            auto y = static_cast<unsigned char>(winapi::detail::AnsiLower(b[i]));
            if (x != y) {
                return x < y;
            }
        }
        return a.size() < b.size();
    }
};

struct Value {
    DWORD Type = REG_NONE;
    std::vector<BYTE> Data;
};

// Guarded by the store lock. A key taken out of the tree is marked deleted and emptied.
struct KeyNode {
    std::string Name;
    KeyNode* Parent = nullptr;  // null for roots and deleted keys
    std::map<std::string, std::shared_ptr<KeyNode>, NameLess> Subkeys;
    std::map<std::string, Value, NameLess> Values;
    FILETIME LastWrite{};
    bool Deleted = false;
};

constexpr ULONG_PTR FirstRoot = 0x80000000u;  // HKEY_CLASSES_ROOT
constexpr std::size_t RootCount = 4;           // up to HKEY_USERS

void FillRoots(std::shared_ptr<KeyNode> (&roots)[RootCount]);

struct Store {
    Store() { FillRoots(Roots); }
    std::mutex Lock;
    std::shared_ptr<KeyNode> Roots[RootCount];
};

FILETIME Now() {
    // 100 ns units since 1601.
    auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto ticks = static_cast<std::uint64_t>(since1970 / 100) + 116444736000000000ull;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

void FillRoots(std::shared_ptr<KeyNode> (&roots)[RootCount]) {
    for (auto& root : roots) {
        root = std::make_shared<KeyNode>();
        root->LastWrite = Now();
    }
}

// Never destroyed: detached threads may still use the registry while the process exits.
Store& TheStore() {
    static auto* store = new Store;
    return *store;
}

void MarkDeleted(KeyNode& node) {
    node.Deleted = true;
    node.Parent = nullptr;
    for (auto& [name, child] : node.Subkeys) {
        MarkDeleted(*child);
    }
    node.Subkeys.clear();
    node.Values.clear();
}

// The object behind an open key handle.
class KeyObject final : public winapi::detail::KernelObject {
public:
    KeyObject(std::shared_ptr<KeyNode> node, REGSAM access) : Node(std::move(node)), Access(access) {}
    const std::shared_ptr<KeyNode> Node;
    const REGSAM Access;  // specific key rights
};

constexpr REGSAM AllKeyRights = 0x3F;

// Maps generic rights to the key's specific rights.
REGSAM SpecificRights(REGSAM access) {
    REGSAM rights = access & AllKeyRights;
    if (access & 0x80000000u) rights |= KEY_READ & AllKeyRights;      // generic read
    if (access & 0x40000000u) rights |= KEY_WRITE & AllKeyRights;     // generic write
    if (access & 0x20000000u) rights |= KEY_READ & AllKeyRights;      // generic execute
    if (access & 0x12000000u) rights |= AllKeyRights;                 // generic all, maximum
    return rights;
}

// A key handle resolved under the store lock.
struct OpenKey {
    KeyNode* Node = nullptr;
    std::shared_ptr<KeyNode> Hold;  // keeps Node alive while the call runs
    REGSAM Access = 0;
};

LONG Resolve(Store& store, HKEY key, REGSAM needed, OpenKey& out) {
    auto value = reinterpret_cast<ULONG_PTR>(key);
    if (value >= FirstRoot && value < FirstRoot + RootCount) {
        out.Hold = store.Roots[value - FirstRoot];
        out.Access = AllKeyRights;
    } else {
        auto object = winapi::detail::LookupHandleAs<KeyObject>(key);
        if (!object) {
            return ERROR_INVALID_HANDLE;
        }
        out.Hold = object->Node;
        out.Access = object->Access;
    }
    out.Node = out.Hold.get();
    if (out.Node->Deleted) {
        return ERROR_KEY_DELETED;
    }
    if ((needed & ~out.Access) != 0) {
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

// Splits a relative key path at its separators; empty parts between separators are skipped.
LONG SplitPath(LPCSTR path, std::vector<std::string>& parts) {
    if (path == nullptr) {
        return ERROR_SUCCESS;
    }
    if (path[0] == '\\') {
        return ERROR_BAD_PATHNAME;
    }
    std::string part;
    for (const char* c = path;; ++c) {
        if (*c == '\\' || *c == '\0') {
            if (!part.empty()) {
                parts.push_back(std::move(part));
                part.clear();
            }
            if (*c == '\0') {
                return ERROR_SUCCESS;
            }
        } else {
            part.push_back(*c);
        }
    }
}

KeyNode* Walk(KeyNode* node, const std::vector<std::string>& parts) {
    for (const std::string& part : parts) {
        auto found = node->Subkeys.find(part);
        if (found == node->Subkeys.end()) {
            return nullptr;
        }
        node = found->second.get();
    }
    return node;
}

// The existing key `subKey` below `key` (its path split into `parts`). Caller holds the
// store's lock.
LONG FindKey(Store& store, HKEY key, LPCSTR subKey, std::vector<std::string>& parts,
             KeyNode*& node) {
    OpenKey start;
    if (LONG error = Resolve(store, key, 0, start); error != ERROR_SUCCESS) {
        return error;
    }
    if (LONG error = SplitPath(subKey, parts); error != ERROR_SUCCESS) {
        return error;
    }
    node = Walk(start.Node, parts);
    return node == nullptr ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

std::shared_ptr<KeyNode> Shared(KeyNode* node) {
    if (node->Parent == nullptr) {
        Store& store = TheStore();
        for (auto& root : store.Roots) {
            if (root.get() == node) {
                return root;
            }
        }
        return nullptr;
    }
    return node->Parent->Subkeys.at(node->Name);
}

HKEY InsertKey(std::shared_ptr<KeyNode> node, REGSAM access) {
    return reinterpret_cast<HKEY>(
        winapi::detail::InsertHandle(std::make_shared<KeyObject>(std::move(node), SpecificRights(access))));
}

void DetachKey(KeyNode& node) {
    KeyNode* parent = node.Parent;
    std::shared_ptr<KeyNode> keep = parent->Subkeys.at(node.Name);
    parent->Subkeys.erase(node.Name);
    parent->LastWrite = Now();
    MarkDeleted(node);
}

bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

}  // namespace

namespace winapi::detail {

void ResetRegistry() {
    Store& store = TheStore();
    std::lock_guard lock(store.Lock);
    for (auto& root : store.Roots) {
        MarkDeleted(*root);
    }
    FillRoots(store.Roots);
}

}  // namespace winapi::detail

// Opening needs no rights on the key the path starts from.
LONG WINAPI RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result) {
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = nullptr;
    Store& store = TheStore();
    std::lock_guard lock(store.Lock);
    std::vector<std::string> parts;
    KeyNode* node = nullptr;
    if (LONG error = FindKey(store, key, subKey, parts, node); error != ERROR_SUCCESS) {
        return error;
    }
    *result = InsertKey(Shared(node), access);
    return ERROR_SUCCESS;
}

// Missing keys along the path are created; creating any needs KEY_CREATE_SUB_KEY on `key`.
LONG WINAPI RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options,
                            REGSAM access, LPSECURITY_ATTRIBUTES attributes, PHKEY result,
                            LPDWORD disposition) {
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = nullptr;
    Store& store = TheStore();
    std::lock_guard lock(store.Lock);
    OpenKey start;
    if (LONG error = Resolve(store, key, 0, start); error != ERROR_SUCCESS) {
        return error;
    }
    std::vector<std::string> parts;
    if (LONG error = SplitPath(subKey, parts); error != ERROR_SUCCESS) {
        return error;
    }
    const bool exists = Walk(start.Node, parts) != nullptr;
    if (!exists && (start.Access & KEY_CREATE_SUB_KEY) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    KeyNode* node = start.Node;
    for (const std::string& part : parts) {
        auto& slot = node->Subkeys[part];
        if (!slot) {
            slot = std::make_shared<KeyNode>();
            slot->Name = part;
            slot->Parent = node;
            slot->LastWrite = Now();
            node->LastWrite = slot->LastWrite;
        }
        node = slot.get();
    }
    *result = InsertKey(Shared(node), access);
    if (disposition != nullptr) {
        *disposition = exists ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    }
    return ERROR_SUCCESS;
}

// Closing a predefined root is a no-op.
LONG WINAPI RegCloseKey(HKEY key) {
    auto value = reinterpret_cast<ULONG_PTR>(key);
    if (value >= FirstRoot && value < FirstRoot + RootCount) {
        return ERROR_SUCCESS;
    }
    if (!winapi::detail::LookupHandleAs<KeyObject>(key) || !winapi::detail::RemoveHandle(key)) {
        return ERROR_INVALID_HANDLE;
    }
    return ERROR_SUCCESS;
}

// `*nameLength` is the buffer size in characters on entry and the name's length without the
// NUL on success; a buffer too small leaves both untouched.
LONG WINAPI RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD reserved,
                          LPSTR keyClass, LPDWORD classLength, PFILETIME lastWrite) {
    if (reserved != nullptr || name == nullptr || nameLength == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    Store& store = TheStore();
    std::lock_guard lock(store.Lock);
    OpenKey open;
    if (LONG error = Resolve(store, key, KEY_ENUMERATE_SUB_KEYS, open); error != ERROR_SUCCESS) {
        return error;
    }
    if (index >= open.Node->Subkeys.size()) {
        return ERROR_NO_MORE_ITEMS;
    }
    auto entry = open.Node->Subkeys.begin();
    std::advance(entry, index);
    const KeyNode& child = *entry->second;
    if (child.Name.size() >= *nameLength) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(name, child.Name.c_str(), child.Name.size() + 1);
    *nameLength = static_cast<DWORD>(child.Name.size());
    if (classLength != nullptr) {
        if (keyClass != nullptr && *classLength > 0) {
            keyClass[0] = '\0';
        }
        *classLength = 0;  // keys carry no class
    }
    if (lastWrite != nullptr) {
        *lastWrite = child.LastWrite;
    }
    return ERROR_SUCCESS;
}

// A null or empty value name is the key's default value.
LONG WINAPI RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                             LPBYTE data, LPDWORD dataLength) {
    if (reserved != nullptr || (data != nullptr && dataLength == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    Store& store = TheStore();
    std::lock_guard lock(store.Lock);
    OpenKey open;
    if (LONG error = Resolve(store, key, KEY_QUERY_VALUE, open); error != ERROR_SUCCESS) {
        return error;
    }
    auto found = open.Node->Values.find(valueName != nullptr ? valueName : "");
    if (found == open.Node->Values.end()) {
        return ERROR_FILE_NOT_FOUND;
    }
    const Value& value = found->second;
    if (type != nullptr) {
        *type = value.Type;
    }
    if (dataLength == nullptr) {
        return ERROR_SUCCESS;
    }
    const auto size = static_cast<DWORD>(value.Data.size());
    if (data != nullptr && *dataLength < size) {
        *dataLength = size;
        return ERROR_MORE_DATA;
    }
    if (data != nullptr && size != 0) {
        std::memcpy(data, value.Data.data(), size);
    }
    *dataLength = size;
    return ERROR_SUCCESS;
}

// String data is stored with a terminating NUL even when the caller's length left it out.
LONG WINAPI RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                           DWORD dataLength) {
    if (data == nullptr && dataLength != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    Store& store = TheStore();
    std::lock_guard lock(store.Lock);
    OpenKey open;
    if (LONG error = Resolve(store, key, KEY_SET_VALUE, open); error != ERROR_SUCCESS) {
        return error;
    }
    Value value;
    value.Type = type;
    if (dataLength != 0) {
        value.Data.assign(data, data + dataLength);
    }
    if (IsStringType(type) && (value.Data.empty() || value.Data.back() != 0)) {
        value.Data.push_back(0);
    }
    open.Node->Values[valueName != nullptr ? valueName : ""] = std::move(value);
    open.Node->LastWrite = Now();
    return ERROR_SUCCESS;
}

LONG WINAPI RegDeleteValueA(HKEY key, LPCSTR valueName) {
    Store& store = TheStore();
    std::lock_guard lock(store.Lock);
    OpenKey open;
    if (LONG error = Resolve(store, key, KEY_SET_VALUE, open); error != ERROR_SUCCESS) {
        return error;
    }
    if (open.Node->Values.erase(valueName != nullptr ? valueName : "") == 0) {
        return ERROR_FILE_NOT_FOUND;
    }
    open.Node->LastWrite = Now();
    return ERROR_SUCCESS;
}

// Only a key without subkeys can be deleted; handles still open on it see it deleted.
LONG WINAPI RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    if (subKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    Store& store = TheStore();
    std::lock_guard lock(store.Lock);
    std::vector<std::string> parts;
    KeyNode* node = nullptr;
    if (LONG error = FindKey(store, key, subKey, parts, node); error != ERROR_SUCCESS) {
        return error;
    }
    if (node->Parent == nullptr || !node->Subkeys.empty()) {
        return ERROR_ACCESS_DENIED;
    }
    DetachKey(*node);
    return ERROR_SUCCESS;
}

// Without a subkey, empties `key` itself (its subkeys and values) and keeps it.
LONG WINAPI RegDeleteTreeA(HKEY key, LPCSTR subKey) {
    Store& store = TheStore();
    std::lock_guard lock(store.Lock);
    std::vector<std::string> parts;
    KeyNode* node = nullptr;
    if (LONG error = FindKey(store, key, subKey, parts, node); error != ERROR_SUCCESS) {
        return error;
    }
    if (!parts.empty()) {
        DetachKey(*node);
        return ERROR_SUCCESS;
    }
    for (auto& [name, child] : node->Subkeys) {
        MarkDeleted(*child);
    }
    node->Subkeys.clear();
    node->Values.clear();
    node->LastWrite = Now();
    return ERROR_SUCCESS;
}
