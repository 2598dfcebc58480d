// The module's own result codes: 0x80040000 combined with a 16-bit code.
#pragma once

#include "platform/win32.h"

inline constexpr HRESULT ModuleResult(DWORD code) {
    return static_cast<HRESULT>(0x80040000u | code);
}

#ifdef _WIN32
// The Windows build takes the codes from the SDK header; they must be the ones the module raises.
#include "platform/HostInterfaces.h"
static_assert(MM_E_UNEXPECTED == ModuleResult(0x3001));
static_assert(MM_E_INVALIDARG == ModuleResult(0x3002));
static_assert(MM_E_OUTOFMEMORY == ModuleResult(0x3003));
static_assert(MM_E_ALREADY_INITIALIZED == ModuleResult(0x3600));
static_assert(MM_E_NOT_INITIALIZED == ModuleResult(0x3601));
static_assert(MM_E_START_FAILED == ModuleResult(0x3602));
static_assert(MM_E_DEVICE_NOT_FOUND == ModuleResult(0x3604));
static_assert(MM_E_OPEN_FAILED == ModuleResult(0x3605));
static_assert(MM_E_ALREADY_OPEN == ModuleResult(0x3606));
static_assert(MM_E_NO_SERVICE == ModuleResult(0x3607));
static_assert(MM_E_NOT_ADVISED == ModuleResult(0x3608));
static_assert(MM_E_ALREADY_ADVISED == ModuleResult(0x3609));
static_assert(MM_E_WRITE_FAILED == ModuleResult(0x360A));
#else
inline constexpr HRESULT MM_E_UNEXPECTED = ModuleResult(0x3001);
inline constexpr HRESULT MM_E_INVALIDARG = ModuleResult(0x3002);
inline constexpr HRESULT MM_E_OUTOFMEMORY = ModuleResult(0x3003);
inline constexpr HRESULT MM_E_ALREADY_INITIALIZED = ModuleResult(0x3600);
inline constexpr HRESULT MM_E_NOT_INITIALIZED = ModuleResult(0x3601);
inline constexpr HRESULT MM_E_START_FAILED = ModuleResult(0x3602);
inline constexpr HRESULT MM_E_DEVICE_NOT_FOUND = ModuleResult(0x3604);
inline constexpr HRESULT MM_E_OPEN_FAILED = ModuleResult(0x3605);
inline constexpr HRESULT MM_E_ALREADY_OPEN = ModuleResult(0x3606);
inline constexpr HRESULT MM_E_NO_SERVICE = ModuleResult(0x3607);
inline constexpr HRESULT MM_E_NOT_ADVISED = ModuleResult(0x3608);
inline constexpr HRESULT MM_E_ALREADY_ADVISED = ModuleResult(0x3609);
inline constexpr HRESULT MM_E_WRITE_FAILED = ModuleResult(0x360A);
#endif

// Codes as ThrowModuleError takes them: the low 16 bits of the results above.
inline constexpr DWORD MM_CODE_UNEXPECTED = 0x3001;
inline constexpr DWORD MM_CODE_INVALIDARG = 0x3002;
inline constexpr DWORD MM_CODE_OUTOFMEMORY = 0x3003;
inline constexpr DWORD MM_CODE_ALREADY_INITIALIZED = 0x3600;
inline constexpr DWORD MM_CODE_NOT_INITIALIZED = 0x3601;
inline constexpr DWORD MM_CODE_START_FAILED = 0x3602;
inline constexpr DWORD MM_CODE_DEVICE_NOT_FOUND = 0x3604;
inline constexpr DWORD MM_CODE_OPEN_FAILED = 0x3605;
inline constexpr DWORD MM_CODE_ALREADY_OPEN = 0x3606;
inline constexpr DWORD MM_CODE_NO_SERVICE = 0x3607;
inline constexpr DWORD MM_CODE_NOT_ADVISED = 0x3608;
inline constexpr DWORD MM_CODE_ALREADY_ADVISED = 0x3609;
inline constexpr DWORD MM_CODE_WRITE_FAILED = 0x360A;
static_assert(ModuleResult(MM_CODE_WRITE_FAILED) == MM_E_WRITE_FAILED);

// Detail numbers of the (result, detail) log pairs: where the failure was raised.
inline constexpr DWORD DetailNone = 0;
inline constexpr DWORD DetailNameQueryOpen = 900;     // the device-name query's file
inline constexpr DWORD DetailStreamOpenFile = 1001;   // a stream's device file
inline constexpr DWORD DetailStreamOpenThreads = 1003;  // a stream's reader thread
inline constexpr DWORD DetailIncomingOpenFile = 2001;   // a server object's device file
inline constexpr DWORD DetailIncomingOpenThreads = 2003;  // a server object's threads
inline constexpr DWORD DetailWrite = 3001;            // a stream's write
