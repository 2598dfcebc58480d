// Manual- and auto-reset events.
#include "winapi/detail/KernelObject.h"
#include "winapi/kernel.h"

namespace {

class EventObject final : public winapi::detail::KernelObject {
public:
    EventObject(bool manualReset, bool signaled) : ManualReset(manualReset), Signaled(signaled) {}

    bool IsSignaled() const override { return Signaled; }
    void OnWaitSatisfied() override {
        if (!ManualReset) {
            Signaled = false;
        }
    }

    // Called with WaitMutex() held.
    void Set(bool signaled) { Signaled = signaled; }

private:
    const bool ManualReset;
    bool Signaled;  // guarded by WaitMutex()
};

BOOL SetState(HANDLE event, bool signaled) {
    auto object = winapi::detail::LookupHandleAs<EventObject>(event);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard lock(winapi::detail::WaitMutex());
        object->Set(signaled);
    }
    if (signaled) {
        winapi::detail::NotifyWaiters();
    }
    return TRUE;
}

}  // namespace

// Names are not supported: a named event would be shared across the process by name.
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                           LPCSTR name) {
    if (name != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HANDLE handle = winapi::detail::InsertHandle(
        std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
    // A new, unnamed event clears the last error, as the system does.
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL WINAPI SetEvent(HANDLE event) { return SetState(event, true); }

BOOL WINAPI ResetEvent(HANDLE event) { return SetState(event, false); }
