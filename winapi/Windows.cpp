// Window classes and windows. A window belongs to the thread that created it; creation and
// destruction call its procedure directly on that thread, with the window lock released.
#include <algorithm>
#include <map>
#include <mutex>

#include "seam/Faults.h"
#include "winapi/detail/User.h"
#include "winapi/kernel.h"
#include "winapi/user.h"

namespace winapi::detail {
namespace {

struct WindowClass {
    ATOM Atom;
    std::string Name;
    HINSTANCE Instance;
    WNDPROC Procedure;
    int Windows = 0;
};

struct Window {
    ATOM ClassAtom;
    HINSTANCE ClassInstance;
    std::string ClassName;
    std::string Title;
    WNDPROC Procedure;
    DWORD Owner;
    HWND Parent;
    bool Visible;
    bool Destroying = false;
    LONG_PTR UserData = 0;  // GWLP_USERDATA: zero when the window is created
};

struct WindowTable {
    std::mutex Lock;
    std::vector<WindowClass> Classes;
    std::map<std::string, ATOM> Atoms;  // by upper-cased name, kept for the process
    ATOM NextAtom = 0xC000;
    std::map<std::uintptr_t, Window> Windows;  // by handle value, which grows with creation
    std::uintptr_t NextWindow = 0x10010;
};

// Never destroyed: threads may still end (and drop their windows) during process exit.
WindowTable& Table() {
    static WindowTable* table = new WindowTable;
    return *table;
}

// Class names compare as the C runtime upper-cases them.
std::string Upper(const char* text) {
    std::string result(text);
    _strupr(result.data());
    return result;
}

bool IsAtom(LPCSTR name) {
    return reinterpret_cast<std::uintptr_t>(name) <= 0xFFFF;
}

bool SameText(const std::string& a, const char* b) {
    return Upper(a.c_str()) == Upper(b);
}

// A class name given as text or as an atom. Window lock held.
bool NameMatches(const WindowTable& table, ATOM atom, LPCSTR name) {
    if (IsAtom(name)) return atom == static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(name));
    auto found = table.Atoms.find(Upper(name));
    return found != table.Atoms.end() && found->second == atom;
}

// Window lock held.
WindowClass* FindClass(WindowTable& table, LPCSTR name, HINSTANCE instance) {
    auto found =
        std::find_if(table.Classes.begin(), table.Classes.end(), [&](const WindowClass& c) {
            return c.Instance == instance && NameMatches(table, c.Atom, name);
        });
    return found == table.Classes.end() ? nullptr : &*found;
}

Window* FindWindowEntry(WindowTable& table, HWND window) {
    auto found = table.Windows.find(reinterpret_cast<std::uintptr_t>(window));
    return found == table.Windows.end() ? nullptr : &found->second;
}

// Removes a window's entry and its class's count. Window lock held.
void EraseWindow(WindowTable& table, std::map<std::uintptr_t, Window>::iterator entry) {
    const Window& window = entry->second;
    for (WindowClass& c : table.Classes) {
        if (c.Atom == window.ClassAtom && c.Instance == window.ClassInstance) --c.Windows;
    }
    table.Windows.erase(entry);
}

// WM_DESTROY, the children, WM_NCDESTROY, then the entry goes. Owner thread only.
void DestroyOnOwnerThread(HWND window) {
    WindowTable& table = Table();
    WNDPROC procedure;
    {
        std::lock_guard lock(table.Lock);
        Window* entry = FindWindowEntry(table, window);
        if (!entry || entry->Destroying) return;
        entry->Destroying = true;
        procedure = entry->Procedure;
    }
    procedure(window, WM_DESTROY, 0, 0);
    std::vector<HWND> children;
    {
        std::lock_guard lock(table.Lock);
        for (const auto& [value, entry] : table.Windows) {
            if (entry.Parent == window) children.push_back(reinterpret_cast<HWND>(value));
        }
    }
    for (HWND child : children) DestroyOnOwnerThread(child);
    procedure(window, WM_NCDESTROY, 0, 0);
    std::lock_guard lock(table.Lock);
    auto entry = table.Windows.find(reinterpret_cast<std::uintptr_t>(window));
    if (entry != table.Windows.end()) EraseWindow(table, entry);
}

}  // namespace

std::optional<WindowTarget> FindWindowTarget(HWND window) {
    WindowTable& table = Table();
    std::lock_guard lock(table.Lock);
    const Window* entry = FindWindowEntry(table, window);
    if (!entry) return std::nullopt;
    return WindowTarget{entry->Procedure, entry->Owner};
}

std::vector<HWND> TopLevelWindows() {
    WindowTable& table = Table();
    std::lock_guard lock(table.Lock);
    std::vector<HWND> result;
    for (auto it = table.Windows.rbegin(); it != table.Windows.rend(); ++it) {
        if (!it->second.Parent) result.push_back(reinterpret_cast<HWND>(it->first));
    }
    return result;
}

void DropThreadWindows(DWORD thread) {
    WindowTable& table = Table();
    std::lock_guard lock(table.Lock);
    for (auto it = table.Windows.begin(); it != table.Windows.end();) {
        auto next = std::next(it);
        if (it->second.Owner == thread) EraseWindow(table, it);
        it = next;
    }
}

std::vector<WindowRecord> WindowRecords() {
    WindowTable& table = Table();
    std::lock_guard lock(table.Lock);
    std::vector<WindowRecord> result;
    for (const auto& [value, entry] : table.Windows) {
        result.push_back({reinterpret_cast<HWND>(value), entry.ClassName, entry.Title, entry.Owner,
                          entry.Visible});
    }
    return result;
}

std::size_t WindowClassCount() {
    WindowTable& table = Table();
    std::lock_guard lock(table.Lock);
    return table.Classes.size();
}

}  // namespace winapi::detail

using namespace winapi::detail;

ATOM WINAPI RegisterClassA(const WNDCLASSA* windowClass) {
    if (!windowClass || !windowClass->lpszClassName || IsAtom(windowClass->lpszClassName) ||
        !*windowClass->lpszClassName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WindowTable& table = Table();
    std::lock_guard lock(table.Lock);
    if (FindClass(table, windowClass->lpszClassName, windowClass->hInstance)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto [atom, added] = table.Atoms.try_emplace(Upper(windowClass->lpszClassName), table.NextAtom);
    if (added) ++table.NextAtom;
    table.Classes.push_back({atom->second, windowClass->lpszClassName, windowClass->hInstance,
                             windowClass->lpfnWndProc});
    return atom->second;
}

BOOL WINAPI UnregisterClassA(LPCSTR className, HINSTANCE instance) {
    if (!className) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    WindowTable& table = Table();
    std::lock_guard lock(table.Lock);
    WindowClass* found = FindClass(table, className, instance);
    if (!found) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    if (found->Windows > 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    table.Classes.erase(table.Classes.begin() + (found - table.Classes.data()));
    return TRUE;
}

HWND WINAPI CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR title, DWORD style, int x,
                            int y, int width, int height, HWND parent, HMENU menu,
                            HINSTANCE instance, LPVOID parameter) {
    if (const DWORD injected = sim::detail::EnterCall(sim::Call::CreateWindow)) {
        SetLastError(injected);
        return nullptr;
    }
    // The creating thread gets its queue now, so that messages can reach the window.
    CurrentQueue();
    WindowTable& table = Table();
    HWND window;
    WNDPROC procedure;
    {
        std::lock_guard lock(table.Lock);
        WindowClass* found = className ? FindClass(table, className, instance) : nullptr;
        if (!found) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        if (parent && !FindWindowEntry(table, parent)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        const std::uintptr_t value = table.NextWindow;
        table.NextWindow += 2;
        ++found->Windows;
        procedure = found->Procedure;
        table.Windows.emplace(
            value, Window{found->Atom, found->Instance, found->Name, title ? title : "", procedure,
                          GetCurrentThreadId(), parent, (style & WS_VISIBLE) != 0});
        window = reinterpret_cast<HWND>(value);
    }
    CREATESTRUCTA create{
        parameter, instance,  menu,   parent, height, width, y, x, static_cast<LONG>(style),
        title,     className, exStyle};
    const LPARAM createParam = reinterpret_cast<LPARAM>(&create);
    if (!procedure(window, WM_NCCREATE, 0, createParam)) {
        procedure(window, WM_NCDESTROY, 0, 0);
        std::lock_guard lock(table.Lock);
        auto entry = table.Windows.find(reinterpret_cast<std::uintptr_t>(window));
        if (entry != table.Windows.end()) EraseWindow(table, entry);
        return nullptr;
    }
    if (procedure(window, WM_CREATE, 0, createParam) == -1) {
        DestroyOnOwnerThread(window);
        return nullptr;
    }
    return window;
}

BOOL WINAPI DestroyWindow(HWND window) {
    std::optional<WindowTarget> target = FindWindowTarget(window);
    if (!target) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (target->Owner != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    DestroyOnOwnerThread(window);
    return TRUE;
}

BOOL WINAPI IsWindow(HWND window) {
    return FindWindowTarget(window) ? TRUE : FALSE;
}

// GWLP_USERDATA is the only slot: the windows made here have no extra bytes.
LONG_PTR WINAPI SetWindowLongPtrA(HWND window, int index, LONG_PTR value) {
    WindowTable& table = Table();
    std::lock_guard lock(table.Lock);
    Window* entry = FindWindowEntry(table, window);
    if (!entry) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (index != GWLP_USERDATA) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    const LONG_PTR previous = entry->UserData;
    entry->UserData = value;
    return previous;
}

LONG_PTR WINAPI GetWindowLongPtrA(HWND window, int index) {
    WindowTable& table = Table();
    std::lock_guard lock(table.Lock);
    const Window* entry = FindWindowEntry(table, window);
    if (!entry) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (index != GWLP_USERDATA) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    return entry->UserData;
}

BOOL WINAPI ShowWindow(HWND window, int command) {
    WindowTable& table = Table();
    std::lock_guard lock(table.Lock);
    Window* entry = FindWindowEntry(table, window);
    if (!entry) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    const bool wasVisible = entry->Visible;
    entry->Visible = command != SW_HIDE;
    return wasVisible ? TRUE : FALSE;
}

BOOL WINAPI UpdateWindow(HWND window) {
    if (!FindWindowTarget(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;  // nothing is ever painted
}

LRESULT WINAPI DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_NCCREATE:
            return TRUE;
        case WM_CLOSE:
            DestroyWindow(window);
            return 0;
        default:
            return 0;
    }
}

HWND WINAPI FindWindowA(LPCSTR className, LPCSTR title) {
    WindowTable& table = Table();
    std::lock_guard lock(table.Lock);
    for (auto it = table.Windows.rbegin(); it != table.Windows.rend(); ++it) {
        const Window& entry = it->second;
        if (entry.Parent) continue;
        if (className && !NameMatches(table, entry.ClassAtom, className)) continue;
        if (title && !SameText(entry.Title, title)) continue;
        return reinterpret_cast<HWND>(it->first);
    }
    return nullptr;
}
