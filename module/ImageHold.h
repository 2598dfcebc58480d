// A module thread's hold on the image its code lives in. A host may unload the DLL as soon as
// DllCanUnloadNow answers S_OK, which it does once the last object is gone; a module thread
// still runs module code after it let its object go (its return, and the way back from a host
// call such as an IncomingConnection that called Uninitialize). The thread takes the hold as
// its first act and ends with FreeLibraryAndExitThread, so the image stays mapped until the
// thread is gone. Header-only: the support library's thread holds its own image the same way.
//
// The Linux build's simulated machine never unloads the module: there the hold is empty and
// the thread returns as usual.
#pragma once

#include "platform/win32.h"

class CImageHold {
public:
    // The calling thread, first thing: one reference on the image that holds this code.
    CImageHold() noexcept {
#ifdef _WIN32
        static const char anchor = 0;
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                reinterpret_cast<LPCWSTR>(&anchor), &Image)) {
            Image = nullptr;
        }
#endif
    }
    CImageHold(const CImageHold&) = delete;
    CImageHold& operator=(const CImageHold&) = delete;

    // The calling thread, last thing: ends the thread with `code`, letting the image go in the
    // same call (Windows; it does not return there). Returns `code` where there is no hold.
    DWORD EndThread(DWORD code) noexcept {
#ifdef _WIN32
        if (Image != nullptr) FreeLibraryAndExitThread(Image, code);
#endif
        return code;
    }

private:
#ifdef _WIN32
    HMODULE Image = nullptr;
#endif
};

// A thread's hold on another image whose code it calls: the image that holds `code` (any
// address in it) stays mapped for the hold's life, so that a call into it that lets its last
// object go (after which its host may unload it) still returns into mapped code. Taken and let
// go by code of the caller's own image. Empty on Linux, as above.
class CCalleeImageHold {
public:
    explicit CCalleeImageHold(const void* code) noexcept {
#ifdef _WIN32
        if (code == nullptr ||
            !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                static_cast<LPCWSTR>(code), &Image)) {
            Image = nullptr;
        }
#else
        (void)code;
#endif
    }
    ~CCalleeImageHold() {
#ifdef _WIN32
        if (Image != nullptr) FreeLibrary(Image);
#endif
    }
    CCalleeImageHold(const CCalleeImageHold&) = delete;
    CCalleeImageHold& operator=(const CCalleeImageHold&) = delete;

private:
#ifdef _WIN32
    HMODULE Image = nullptr;
#endif
};
