// Compiled by the Windows build only, and only to fail: the Linux build's hand-written
// declarations must carry the interface ids and the 32-bit record layouts of the SDK header.
// Method order matters to the Windows build alone, which compiles against the SDK header
// itself; names and signatures agree because the module's faces override every method under
// both headers.
#include <cstddef>

#include "platform/HostInterfaces.h"

namespace declared {
#include "platform/HostDeclarations.h"
}  // namespace declared

namespace {

constexpr bool Same(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}

#define USBMM_SAME_ID(name) static_assert(Same(declared::IID_##name, __uuidof(::name)), #name)
USBMM_SAME_ID(IMediaMM);
USBMM_SAME_ID(IServerModeMM);
USBMM_SAME_ID(IDataStreamMM);
USBMM_SAME_ID(IMediaEventsMM);
USBMM_SAME_ID(IServerEventsMM);
USBMM_SAME_ID(IStreamEventsMM);

#define USBMM_SAME_FIELD(record, field)                                          \
    static_assert(offsetof(declared::record, field) == offsetof(::record, field) && \
                      sizeof(declared::record::field) == sizeof(::record::field),  \
                  #record "." #field)
#define USBMM_SAME_SIZE(record)                                                       \
    static_assert(sizeof(declared::record) == sizeof(::record) &&                     \
                      alignof(declared::record) == alignof(::record),                 \
                  #record)

USBMM_SAME_SIZE(MM_DEVICE_INFO);
USBMM_SAME_FIELD(MM_DEVICE_INFO, DeviceId);
USBMM_SAME_FIELD(MM_DEVICE_INFO, Reserved1);
USBMM_SAME_FIELD(MM_DEVICE_INFO, Name);
USBMM_SAME_FIELD(MM_DEVICE_INFO, Identifier);
USBMM_SAME_FIELD(MM_DEVICE_INFO, EventFlag);
USBMM_SAME_FIELD(MM_DEVICE_INFO, Reserved2);
USBMM_SAME_FIELD(MM_DEVICE_INFO, StatusFlags);

USBMM_SAME_SIZE(MM_MEDIA_INFO);
USBMM_SAME_FIELD(MM_MEDIA_INFO, ClassId);
USBMM_SAME_FIELD(MM_MEDIA_INFO, MediaType);
USBMM_SAME_FIELD(MM_MEDIA_INFO, FixedCode);
USBMM_SAME_FIELD(MM_MEDIA_INFO, DisplayName);
USBMM_SAME_FIELD(MM_MEDIA_INFO, Initialized);
USBMM_SAME_FIELD(MM_MEDIA_INFO, FixedFlag);
USBMM_SAME_FIELD(MM_MEDIA_INFO, Reserved);
USBMM_SAME_FIELD(MM_MEDIA_INFO, FixedValue);

USBMM_SAME_SIZE(MM_DEVICE_LIST);
USBMM_SAME_FIELD(MM_DEVICE_LIST, ClassId);
USBMM_SAME_FIELD(MM_DEVICE_LIST, MediaType);
USBMM_SAME_FIELD(MM_DEVICE_LIST, EntryCount);
USBMM_SAME_FIELD(MM_DEVICE_LIST, Reserved);
USBMM_SAME_FIELD(MM_DEVICE_LIST, Entries);

USBMM_SAME_SIZE(MM_STREAM_INFO);
USBMM_SAME_FIELD(MM_STREAM_INFO, MediaType);
USBMM_SAME_FIELD(MM_STREAM_INFO, Service);
USBMM_SAME_FIELD(MM_STREAM_INFO, DeviceId);
USBMM_SAME_FIELD(MM_STREAM_INFO, FixedWord);

}  // namespace
