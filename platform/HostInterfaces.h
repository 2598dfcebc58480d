// What the host framework and the module exchange: the records handed to the host, the
// interfaces the module offers, and the host's three callback interfaces. All methods
// return HRESULTs; records are little-endian with natural alignment.
#pragma once

#include <cstddef>

#include "platform/win32.h"

#ifdef _WIN32
// The SDK header that widl generates from sdk/TavUSBMM.idl: what an embedding host compiles
// against is what the module is built with.
#include "TavUSBMM.h"
#else
#include "platform/HostDeclarations.h"
#endif

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(MM_DEVICE_INFO) == 20);
static_assert(offsetof(MM_DEVICE_INFO, Name) == 4);
static_assert(offsetof(MM_DEVICE_INFO, Identifier) == 8);
static_assert(offsetof(MM_DEVICE_INFO, EventFlag) == 12);
static_assert(offsetof(MM_DEVICE_INFO, StatusFlags) == 16);
static_assert(sizeof(MM_MEDIA_INFO) == 36);
static_assert(offsetof(MM_MEDIA_INFO, MediaType) == 16);
static_assert(offsetof(MM_MEDIA_INFO, FixedCode) == 20);
static_assert(offsetof(MM_MEDIA_INFO, DisplayName) == 24);
static_assert(offsetof(MM_MEDIA_INFO, Initialized) == 28);
static_assert(offsetof(MM_MEDIA_INFO, FixedFlag) == 29);
static_assert(offsetof(MM_MEDIA_INFO, FixedValue) == 32);
static_assert(sizeof(MM_DEVICE_LIST) == 28);
static_assert(offsetof(MM_DEVICE_LIST, MediaType) == 16);
static_assert(offsetof(MM_DEVICE_LIST, EntryCount) == 20);
static_assert(offsetof(MM_DEVICE_LIST, Entries) == 24);
#endif
static_assert(sizeof(MM_STREAM_INFO) == 12);
static_assert(offsetof(MM_STREAM_INFO, Service) == 4);
static_assert(offsetof(MM_STREAM_INFO, DeviceId) == 8);
static_assert(offsetof(MM_STREAM_INFO, FixedWord) == 10);

