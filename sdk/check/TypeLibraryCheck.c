/* type_library_check PATH\TavUSBMM.tlb
 * Fails unless the type library describes what the SDK header declares: each interface under
 * its id with every method at the header's vtable slot, and each record with the header's
 * size and field offsets. Prints what it compared. */
#define COBJMACROS
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <oleauto.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "TavUSBMM.h"

typedef struct Member {
    const char* Name;
    size_t Offset; /* vtable slot or field, in bytes */
} Member;

#define SLOT(face, method) {#method, offsetof(face##Vtbl, method)}
#define FIELD(record, field) {#field, offsetof(record, field)}
#define COUNT(table) (sizeof(table) / sizeof((table)[0]))

static const Member MediaMM[] = {
    SLOT(IMediaMM, Initialize),  SLOT(IMediaMM, Uninitialize), SLOT(IMediaMM, GetMediaInfo),
    SLOT(IMediaMM, GetDeviceList), SLOT(IMediaMM, Refresh),    SLOT(IMediaMM, OpenStream),
    SLOT(IMediaMM, ReservedA),   SLOT(IMediaMM, ReservedB),    SLOT(IMediaMM, CheckService)};
static const Member ServerModeMM[] = {SLOT(IServerModeMM, StartServer),
                                      SLOT(IServerModeMM, StopServer)};
static const Member DataStreamMM[] = {SLOT(IDataStreamMM, Advise), SLOT(IDataStreamMM, Close),
                                      SLOT(IDataStreamMM, Send), SLOT(IDataStreamMM, GetInfo)};
static const Member MediaEventsMM[] = {
    SLOT(IMediaEventsMM, ModuleEvent), SLOT(IMediaEventsMM, DeviceArrived),
    SLOT(IMediaEventsMM, DeviceRemoved), SLOT(IMediaEventsMM, DeviceChanged)};
static const Member ServerEventsMM[] = {SLOT(IServerEventsMM, IncomingConnection)};
static const Member StreamEventsMM[] = {SLOT(IStreamEventsMM, DataReceived),
                                        SLOT(IStreamEventsMM, ConnectionLost)};

static const Member DeviceInfo[] = {
    FIELD(MM_DEVICE_INFO, DeviceId),   FIELD(MM_DEVICE_INFO, Reserved1),
    FIELD(MM_DEVICE_INFO, Name),       FIELD(MM_DEVICE_INFO, Identifier),
    FIELD(MM_DEVICE_INFO, EventFlag),  FIELD(MM_DEVICE_INFO, Reserved2),
    FIELD(MM_DEVICE_INFO, StatusFlags)};
static const Member MediaInfo[] = {
    FIELD(MM_MEDIA_INFO, ClassId),     FIELD(MM_MEDIA_INFO, MediaType),
    FIELD(MM_MEDIA_INFO, FixedCode),   FIELD(MM_MEDIA_INFO, DisplayName),
    FIELD(MM_MEDIA_INFO, Initialized), FIELD(MM_MEDIA_INFO, FixedFlag),
    FIELD(MM_MEDIA_INFO, Reserved),    FIELD(MM_MEDIA_INFO, FixedValue)};
static const Member DeviceList[] = {
    FIELD(MM_DEVICE_LIST, ClassId),    FIELD(MM_DEVICE_LIST, MediaType),
    FIELD(MM_DEVICE_LIST, EntryCount), FIELD(MM_DEVICE_LIST, Reserved),
    FIELD(MM_DEVICE_LIST, Entries)};
static const Member StreamInfo[] = {
    FIELD(MM_STREAM_INFO, MediaType), FIELD(MM_STREAM_INFO, Service),
    FIELD(MM_STREAM_INFO, DeviceId),  FIELD(MM_STREAM_INFO, FixedWord)};

static int Failures;

static void Fail(const char* what, const char* name) {
    printf("FAIL %s: %s\n", what, name);
    ++Failures;
}

/* The offset the header gives the member of that name, or -1. */
static long Expected(const Member* members, size_t count, BSTR name) {
    char narrow[64];
    size_t i;
    WideCharToMultiByte(CP_ACP, 0, name, -1, narrow, sizeof(narrow), NULL, NULL);
    narrow[sizeof(narrow) - 1] = '\0';
    for (i = 0; i < count; ++i) {
        if (strcmp(members[i].Name, narrow) == 0) return (long)members[i].Offset;
    }
    return -1;
}

static void CheckInterface(ITypeLib* library, const char* face, REFIID iid,
                           const Member* slots, size_t count) {
    ITypeInfo* info = NULL;
    TYPEATTR* attributes = NULL;
    UINT i;
    if (FAILED(ITypeLib_GetTypeInfoOfGuid(library, iid, &info))) {
        Fail("no type information under the id of", face);
        return;
    }
    ITypeInfo_GetTypeAttr(info, &attributes);
    if (attributes->cFuncs != count) Fail("method count", face);
    for (i = 0; i < attributes->cFuncs; ++i) {
        FUNCDESC* function = NULL;
        BSTR name = NULL;
        ITypeInfo_GetFuncDesc(info, i, &function);
        ITypeInfo_GetDocumentation(info, function->memid, &name, NULL, NULL, NULL);
        if (Expected(slots, count, name) != function->oVft) Fail("vtable slot in", face);
        SysFreeString(name);
        ITypeInfo_ReleaseFuncDesc(info, function);
    }
    printf("%s: %u methods\n", face, attributes->cFuncs);
    ITypeInfo_ReleaseTypeAttr(info, attributes);
    ITypeInfo_Release(info);
}

static void CheckRecord(ITypeLib* library, const char* record, size_t size,
                        const Member* fields, size_t count) {
    WCHAR wide[64];
    UINT index;
    BOOL found = FALSE;
    MultiByteToWideChar(CP_ACP, 0, record, -1, wide, 64);
    for (index = 0; index < ITypeLib_GetTypeInfoCount(library) && !found; ++index) {
        ITypeInfo* info = NULL;
        TYPEATTR* attributes = NULL;
        BSTR name = NULL;
        UINT i;
        ITypeLib_GetDocumentation(library, (INT)index, &name, NULL, NULL, NULL);
        found = name != NULL && wcscmp(name, wide) == 0;
        SysFreeString(name);
        if (!found) continue;
        ITypeLib_GetTypeInfo(library, index, &info);
        ITypeInfo_GetTypeAttr(info, &attributes);
        if (attributes->typekind != TKIND_RECORD || attributes->cbSizeInstance != size) {
            Fail("kind or size of", record);
        }
        if (attributes->cVars != count) Fail("field count", record);
        for (i = 0; i < attributes->cVars; ++i) {
            VARDESC* field = NULL;
            BSTR fieldName = NULL;
            ITypeInfo_GetVarDesc(info, i, &field);
            ITypeInfo_GetDocumentation(info, field->memid, &fieldName, NULL, NULL, NULL);
            if (Expected(fields, count, fieldName) != (long)field->oInst) {
                Fail("field offset in", record);
            }
            SysFreeString(fieldName);
            ITypeInfo_ReleaseVarDesc(info, field);
        }
        printf("%s: %lu bytes, %u fields\n", record, attributes->cbSizeInstance, attributes->cVars);
        ITypeInfo_ReleaseTypeAttr(info, attributes);
        ITypeInfo_Release(info);
    }
    if (!found) Fail("no record", record);
}

int main(int argc, char** argv) {
    WCHAR path[MAX_PATH];
    ITypeLib* library = NULL;
    HRESULT result;
    if (argc != 2 || MultiByteToWideChar(CP_ACP, 0, argv[1], -1, path, MAX_PATH) == 0) {
        fprintf(stderr, "usage: type_library_check PATH\\TavUSBMM.tlb\n");
        return 2;
    }
    result = LoadTypeLibEx(path, REGKIND_NONE, &library);
    if (FAILED(result)) {
        printf("FAIL LoadTypeLibEx: 0x%08lX\n", (unsigned long)result);
        return 1;
    }
    CheckInterface(library, "IMediaMM", &IID_IMediaMM, MediaMM, COUNT(MediaMM));
    CheckInterface(library, "IServerModeMM", &IID_IServerModeMM, ServerModeMM,
                   COUNT(ServerModeMM));
    CheckInterface(library, "IDataStreamMM", &IID_IDataStreamMM, DataStreamMM,
                   COUNT(DataStreamMM));
    CheckInterface(library, "IMediaEventsMM", &IID_IMediaEventsMM, MediaEventsMM,
                   COUNT(MediaEventsMM));
    CheckInterface(library, "IServerEventsMM", &IID_IServerEventsMM, ServerEventsMM,
                   COUNT(ServerEventsMM));
    CheckInterface(library, "IStreamEventsMM", &IID_IStreamEventsMM, StreamEventsMM,
                   COUNT(StreamEventsMM));
    CheckRecord(library, "MM_DEVICE_INFO", sizeof(MM_DEVICE_INFO), DeviceInfo,
                COUNT(DeviceInfo));
    CheckRecord(library, "MM_MEDIA_INFO", sizeof(MM_MEDIA_INFO), MediaInfo, COUNT(MediaInfo));
    CheckRecord(library, "MM_DEVICE_LIST", sizeof(MM_DEVICE_LIST), DeviceList,
                COUNT(DeviceList));
    CheckRecord(library, "MM_STREAM_INFO", sizeof(MM_STREAM_INFO), StreamInfo,
                COUNT(StreamInfo));
    ITypeLib_Release(library);
    if (Failures != 0) {
        printf("%d mismatches\n", Failures);
        return 1;
    }
    printf("the type library matches the header\n");
    return 0;
}
