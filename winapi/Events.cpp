// Manual- and auto-reset events.
#include "winapi/detail/Events.h"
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

    // Called with WaitMutex() held. Setting releases to the waits that it satisfies.
    void Set(bool signaled) {
        if (signaled) {
            winapi::detail::ReleaseTo(*this);
        }
        Signaled = signaled;
    }

private:
    const bool ManualReset;
    bool Signaled;  // guarded by WaitMutex()
};

BOOL SetState(HANDLE event, bool signaled) {
    auto object = winapi::detail::LookupHandle(event);
    if (!object || !winapi::detail::SetEventObject(*object, signaled)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

bool winapi::detail::SetEventObject(KernelObject& object, bool signaled) {
    auto* event = dynamic_cast<EventObject*>(&object);
    if (!event) {
        return false;
    }
    SignalScope scope;
    event->Set(signaled);
    if (signaled) {
        scope.Wake(event->Waiters);
    }
    return true;
}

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
