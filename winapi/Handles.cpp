// The handle table and CloseHandle.
#include <mutex>
#include <unordered_map>
#include <vector>

#include "seam/Layer.h"
#include "winapi/detail/KernelObject.h"
#include "winapi/kernel.h"

namespace winapi::detail {
namespace {

constexpr std::uintptr_t FirstHandle = 4;
constexpr std::uintptr_t HandleLimit = 0x80000000u;

struct HandleTable {
    InternalLock Lock;  // looking a handle up orders no threads
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> Objects;
    std::uintptr_t Next = FirstHandle;
    bool Reuse = false;
    std::vector<std::uintptr_t> Freed;  // with Reuse: closed values, the last closed at the end
};

// Never destroyed: detached threads may still close handles while the process exits.
HandleTable& Table() {
    static auto* table = new HandleTable;
    return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    HandleTable& table = Table();
    std::lock_guard lock(table.Lock);
    while (table.Reuse && !table.Freed.empty()) {
        const std::uintptr_t value = table.Freed.back();
        table.Freed.pop_back();
        if (table.Objects.emplace(value, object).second) return reinterpret_cast<HANDLE>(value);
    }
    // Without reuse a value comes back only when the counter wraps, so a stale handle stays
    // invalid long.
    for (;;) {
        std::uintptr_t value = table.Next;
        table.Next = value + 4 < HandleLimit ? value + 4 : FirstHandle;
        if (table.Objects.emplace(value, object).second) {
            return reinterpret_cast<HANDLE>(value);
        }
    }
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
    HandleTable& table = Table();
    std::lock_guard lock(table.Lock);
    auto found = table.Objects.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == table.Objects.end() ? nullptr : found->second;
}

std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle) {
    HandleTable& table = Table();
    std::lock_guard lock(table.Lock);
    auto found = table.Objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == table.Objects.end()) {
        return nullptr;
    }
    std::shared_ptr<KernelObject> object = std::move(found->second);
    if (table.Reuse) table.Freed.push_back(found->first);
    table.Objects.erase(found);
    return object;
}

std::size_t HandleCount() {
    HandleTable& table = Table();
    std::lock_guard lock(table.Lock);
    return table.Objects.size();
}

void SetHandleReuse(bool reuse) {
    HandleTable& table = Table();
    std::lock_guard lock(table.Lock);
    table.Reuse = reuse;
    table.Freed.clear();
}

}  // namespace winapi::detail

BOOL WINAPI CloseHandle(HANDLE object) {
    // The pseudo handles of the current process (-1) and thread (-2) close as a no-op.
    const auto value = reinterpret_cast<LONG_PTR>(object);
    if (value == -1 || value == -2) {
        return TRUE;
    }
    std::shared_ptr<winapi::detail::KernelObject> removed = winapi::detail::RemoveHandle(object);
    if (!removed) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    removed->OnHandleClosed();
    return TRUE;
}
