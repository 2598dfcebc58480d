// The one platform header of the module, the support library and the host tool.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <setupapi.h>
#include <dbt.h>
#include <winioctl.h>
#include <string.h>
#define WTEXT_(s) L##s
#else
#include "winapi/win32.h"
#define WTEXT_(s) u##s
#endif

// Wide literal for both builds: WCHAR is wchar_t on Windows and char16_t on Linux.
#define WTEXT(s) WTEXT_(s)
