// One owner per handle kind, each knowing its own invalid value. Closing never disturbs
// the thread's last error. put() releases what was held before it hands out the address.
// Header-only: the support library uses the same owners.
#pragma once

#include "platform/LastError.h"
#include "platform/win32.h"

namespace owner_detail {
template <class T, T Invalid()>
bool IsNotInvalid(T value) {
    return value != Invalid();
}
}  // namespace owner_detail

// Held(value) tells whether a value is something to close; by default any but Invalid().
template <class T, T Invalid(), void Close(T), bool Held(T) = owner_detail::IsNotInvalid<T, Invalid>>
class UniqueOwner {
public:
    UniqueOwner() noexcept : Value(Invalid()) {}
    explicit UniqueOwner(T value) noexcept : Value(value) {}
    ~UniqueOwner() { reset(); }
    UniqueOwner(const UniqueOwner&) = delete;
    UniqueOwner& operator=(const UniqueOwner&) = delete;
    UniqueOwner(UniqueOwner&& other) noexcept : Value(other.release()) {}
    UniqueOwner& operator=(UniqueOwner&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    T get() const noexcept { return Value; }
    explicit operator bool() const noexcept { return Held(Value); }
    T release() noexcept {
        T value = Value;
        Value = Invalid();
        return value;
    }
    void reset(T value = Invalid()) noexcept {
        if (Held(Value)) {
            const CLastErrorKeeper keep;
            Close(Value);
        }
        Value = value;
    }
    T* put() noexcept {
        reset();
        return &Value;
    }

private:
    T Value;
};

namespace owner_detail {
inline HANDLE NullHandle() { return nullptr; }
inline HANDLE InvalidFile() { return INVALID_HANDLE_VALUE; }
// A file call gives INVALID_HANDLE_VALUE on failure, but a null file is no file either.
inline bool IsFile(HANDLE h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
inline void CloseKernelHandle(HANDLE h) { CloseHandle(h); }
inline HDEVINFO InvalidDevInfo() { return INVALID_HANDLE_VALUE; }
inline void CloseDevInfo(HDEVINFO h) { SetupDiDestroyDeviceInfoList(h); }
inline HDEVNOTIFY NullNotify() { return nullptr; }
inline void CloseNotify(HDEVNOTIFY h) { UnregisterDeviceNotification(h); }
inline HWND NullWindow() { return nullptr; }
inline void CloseWindow(HWND h) { DestroyWindow(h); }
inline HKEY NullKey() { return nullptr; }
inline void CloseKey(HKEY h) { RegCloseKey(h); }
inline BSTR NullBstr() { return nullptr; }
inline void FreeBstr(BSTR s) { SysFreeString(s); }
inline void* NullMemory() { return nullptr; }
inline void FreeTaskMemory(void* p) { CoTaskMemFree(p); }
}  // namespace owner_detail

// Events and threads: null is invalid.
using UniqueHandle =
    UniqueOwner<HANDLE, owner_detail::NullHandle, owner_detail::CloseKernelHandle>;
// Files: INVALID_HANDLE_VALUE is invalid, and null is held as empty.
using UniqueFile = UniqueOwner<HANDLE, owner_detail::InvalidFile, owner_detail::CloseKernelHandle,
                               owner_detail::IsFile>;
using UniqueDevInfo =
    UniqueOwner<HDEVINFO, owner_detail::InvalidDevInfo, owner_detail::CloseDevInfo>;
using UniqueDevNotify =
    UniqueOwner<HDEVNOTIFY, owner_detail::NullNotify, owner_detail::CloseNotify>;
using UniqueWindow = UniqueOwner<HWND, owner_detail::NullWindow, owner_detail::CloseWindow>;
using UniqueRegKey = UniqueOwner<HKEY, owner_detail::NullKey, owner_detail::CloseKey>;
using UniqueBstr = UniqueOwner<BSTR, owner_detail::NullBstr, owner_detail::FreeBstr>;
using UniqueTaskMemory =
    UniqueOwner<void*, owner_detail::NullMemory, owner_detail::FreeTaskMemory>;
