// The module's five exported functions (plain names; __stdcall on Windows).
#pragma once

#include "platform/win32.h"

#ifdef _WIN32
#define USBMM_EXPORT extern "C"
#else
#define USBMM_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// S_FALSE while any object of the module lives (a media or a stream the host may still
// call), else S_OK.
USBMM_EXPORT HRESULT WINAPI DllCanUnloadNow();
// Always E_FAIL; the out pointer is not written. Objects come from TavLoadModule.
USBMM_EXPORT HRESULT WINAPI DllGetClassObject(REFCLSID classId, REFIID iid, LPVOID* out);
// Registers through the support library; E_FAIL when it refuses.
USBMM_EXPORT HRESULT WINAPI DllRegisterServer();
// Always S_OK.
USBMM_EXPORT HRESULT WINAPI DllUnregisterServer();
// A new media module object's IUnknown with one reference for the caller.
USBMM_EXPORT HRESULT WINAPI TavLoadModule(DWORD reserved, IUnknown** object);
