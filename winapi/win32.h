// The whole Win32 layer for Linux; included only through platform/win32.h.
#pragma once

#include "winapi/dbt.h"
#include "winapi/errors.h"
#include "winapi/fileio.h"
#include "winapi/kernel.h"
#include "winapi/oleauto.h"
#include "winapi/registry.h"
#include "winapi/setupapi.h"
#include "winapi/timescale.h"
#include "winapi/types.h"
#include "winapi/user.h"
