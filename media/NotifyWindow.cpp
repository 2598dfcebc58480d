// The hidden window that turns device-change messages into monitor events, and the window
// thread's task (Run, OnSignal) that owns it.
#include <cstddef>
#include <cstring>
#include <string>

#include "devices/PhoneInstance.h"
#include "media/MediaImpl.h"
#include "module/Failure.h"
#include "module/Module.h"
#include "platform/PhoneDriver.h"

namespace {

constexpr const char* NotifyClassName = "USBMM_56663E8C-10D0-42e4-BD2C-CFAB7B3130C9";
constexpr const char* NotifyWindowTitle = "USB Media Module";

// Decode only what is present: the header's device type is read only from a non-null
// lParam.
DWORD BroadcastDeviceType(LPARAM lParam) {
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    return header->dbch_devicetype;
}

// The device path an interface broadcast carries, read only within the record's own size;
// empty when the record holds none.
std::string BroadcastPath(LPARAM lParam) {
    const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam);
    constexpr std::size_t NameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
    if (record->dbcc_size <= NameOffset) return std::string();
    const std::size_t room = record->dbcc_size - NameOffset;
    const char* name = record->dbcc_name;
    std::size_t length = 0;
    while (length < room && name[length] != '\0') ++length;
    return std::string(name, length);
}

}  // namespace

HRESULT CMediaImpl::Run(DWORD) {
    const HRESULT result = ReturningBoundary([this] {
        const HANDLE waits[2] = {ThreadStopEvent, ThreadSignalEvent};
        for (;;) {
            const DWORD result = MsgWaitForMultipleObjects(2, waits, FALSE, INFINITE,
                                                           QS_ALLPOSTMESSAGE | QS_SENDMESSAGE);
            if (result == WAIT_OBJECT_0 || result == WAIT_FAILED) break;
            if (result == WAIT_OBJECT_0 + 1) {
                ResetEvent(ThreadSignalEvent);
                OnSignal(0);
            } else if (result == WAIT_OBJECT_0 + 2) {
                MSG message;
                while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
                    DispatchMessageA(&message);
                }
            }
        }
        if (NotifyWindow != nullptr) TeardownNotifyWindow();
        return S_OK;
    });
    LeaveThreadHold();  // may free the media: nothing of it is touched after this
    return result;
}

HRESULT CMediaImpl::OnSignal(DWORD) {
    HRESULT result = ReturningBoundary([this] {
        if (NotifyWindow != nullptr) TeardownNotifyWindow();
        if (!CreateNotifyWindow()) ThrowError(MM_E_START_FAILED, 0);
        ShowWindow(NotifyWindow, SW_HIDE);
        UpdateWindow(NotifyWindow);
        if (NotifyWindow != nullptr) {
            DEV_BROADCAST_DEVICEINTERFACE_A filter;
            std::memset(&filter, 0, sizeof(filter));
            filter.dbcc_size = sizeof(filter);
            filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            filter.dbcc_classguid = GUID_PHONE_INTERFACE;
            NotifyHandle =
                RegisterDeviceNotificationA(NotifyWindow, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        }
        if (NotifyHandle == nullptr) ThrowError(MM_E_START_FAILED, 0);
        return S_OK;
    });
    if (SUCCEEDED(result) && WindowReadyEvent != nullptr) {
        SetEvent(WindowReadyEvent);
    } else if (WindowFailedEvent != nullptr) {
        SetEvent(WindowFailedEvent);
    } else {
        result = E_FAIL;
    }
    return result;
}

bool CMediaImpl::CreateNotifyWindow() {
    const HRESULT result = ReturningBoundary([this] {
        if (NotifyWindow != nullptr) return S_OK;
        WNDCLASSA windowClass;
        std::memset(&windowClass, 0, sizeof(windowClass));
        windowClass.lpfnWndProc = &CMediaImpl::NotifyWndProc;
        windowClass.hInstance = ModuleInstance;
        windowClass.lpszClassName = NotifyClassName;
        if (RegisterClassA(&windowClass) == 0) ThrowResult(E_FAIL);
        NotifyWindow = CreateWindowExA(0, NotifyClassName, NotifyWindowTitle, 0, 0, 0, 0, 0,
                                       nullptr, nullptr, ModuleInstance, nullptr);
        if (NotifyWindow == nullptr) {
            // A class left registered without its window would fail every later start.
            UnregisterClassA(NotifyClassName, ModuleInstance);
            ThrowResult(E_FAIL);
        }
        return S_OK;
    });
    return SUCCEEDED(result);
}

void CMediaImpl::TeardownNotifyWindow() {
    if (NotifyHandle != nullptr) UnregisterDeviceNotification(NotifyHandle);
    NotifyHandle = nullptr;
    DestroyWindow(NotifyWindow);
    NotifyWindow = nullptr;
    UnregisterClassA(NotifyClassName, ModuleInstance);
}

LRESULT CALLBACK CMediaImpl::NotifyWndProc(HWND window, UINT message, WPARAM wParam,
                                           LPARAM lParam) {
    if (message == WM_DEVICECHANGE) {
        SwallowingBoundary([wParam, lParam] {
            std::lock_guard<std::mutex> lock(ActiveMediaLock);
            CMediaImpl* media = ActiveMedia;
            if (PassesPointerGuard(media) && media->NotifyEnabled) {
                media->OnDeviceChangeMessage(wParam, lParam);
            }
        });
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

void CMediaImpl::OnDeviceChangeMessage(WPARAM wParam, LPARAM lParam) {
    switch (wParam) {
    case DBT_DEVNODES_CHANGED:
        SetEvent(HardwareEvent);
        break;
    case DBT_DEVICEARRIVAL:
    case DBT_DEVICEREMOVECOMPLETE:
        if (lParam == 0) break;
        if (BroadcastDeviceType(lParam) != DBT_DEVTYP_DEVICEINTERFACE) {
            SetEvent(HardwareEvent);
            break;
        }
        // The monitor learns of every removal, also of one followed by a plug back before
        // its next pass, which would otherwise look as if the phone had stayed.
        if (wParam == DBT_DEVICEREMOVECOMPLETE) {
            SwallowingBoundary([this, lParam] {
                const std::string path = BroadcastPath(lParam);
                if (!path.empty()) Removals.Mark(PhoneInstanceOf(path.c_str()));
            });
        }
        SetEvent(RefreshEvent);
        break;
    default:
        break;
    }
}
