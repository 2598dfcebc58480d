/* A host that embeds the USB media module, in C against the SDK header TavUSBMM.h:
 *
 *   sample_host [MODULE [SECONDS [SERVICE]]]
 *
 * loads MODULE (default: TavUSBMM.dll beside this program; the package keeps the DLL in bin/,
 * so a sample built elsewhere names it) by its full path, creates the
 * module's object with TavLoadModule, initialises it with a host object that prints every
 * device the module reports, waits SECONDS (default 3) for the first devices, lists them,
 * opens a stream on service SERVICE (default 1, OBEX) of the first device that carries
 * streams, sends an OBEX Connect and prints the answer, then closes the stream,
 * uninitialises, releases and unloads. Link with TavUSBMM_i.c (the interface ids), ole32,
 * oleaut32 and uuid. Exit code 0 when every step succeeded; no device to open is no failure. */
#define COBJMACROS
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <oleauto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "TavUSBMM.h"

static const char* ResultName(HRESULT result) {
    switch (result) {
    case S_OK: return "S_OK";
    case E_FAIL: return "E_FAIL";
    case E_NOINTERFACE: return "E_NOINTERFACE";
    case MM_E_UNEXPECTED: return "MM_E_UNEXPECTED";
    case MM_E_INVALIDARG: return "MM_E_INVALIDARG";
    case MM_E_OUTOFMEMORY: return "MM_E_OUTOFMEMORY";
    case MM_E_ALREADY_INITIALIZED: return "MM_E_ALREADY_INITIALIZED";
    case MM_E_NOT_INITIALIZED: return "MM_E_NOT_INITIALIZED";
    case MM_E_START_FAILED: return "MM_E_START_FAILED";
    case MM_E_DEVICE_NOT_FOUND: return "MM_E_DEVICE_NOT_FOUND";
    case MM_E_OPEN_FAILED: return "MM_E_OPEN_FAILED";
    case MM_E_ALREADY_OPEN: return "MM_E_ALREADY_OPEN";
    case MM_E_NO_SERVICE: return "MM_E_NO_SERVICE";
    case MM_E_NOT_ADVISED: return "MM_E_NOT_ADVISED";
    case MM_E_ALREADY_ADVISED: return "MM_E_ALREADY_ADVISED";
    case MM_E_WRITE_FAILED: return "MM_E_WRITE_FAILED";
    default: return "error";
    }
}

/* Prints "what: NAME (0x...)" and passes the result on. */
static HRESULT Report(const char* what, HRESULT result) {
    printf("%s: %s (0x%08lX)\n", what, ResultName(result), (unsigned long)result);
    fflush(stdout);
    return result;
}

/* A module text (a BSTR, may be null) as UTF-8 for printing. */
static void PrintText(const char* label, BSTR text) {
    char narrow[512] = "";
    if (text != NULL) {
        WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow, sizeof(narrow), NULL, NULL);
        narrow[sizeof(narrow) - 1] = '\0';
    }
    printf(" %s \"%s\"", label, narrow);
}

static void PrintDevice(const char* what, const MM_DEVICE_INFO* device) {
    printf("%s: id 0x%04X", what, device->DeviceId);
    PrintText("name", device->Name);
    PrintText("identifier", device->Identifier);
    printf(" status %lu\n", (unsigned long)device->StatusFlags);
    fflush(stdout);
}

/* ---- The host's device callbacks: IMediaEventsMM ---------------------------------------
 * Called on the module's monitor thread. The record and its strings are the module's and
 * live only for the call: a host that needs them later copies them. */
typedef struct DeviceEvents {
    IMediaEventsMM Face; /* first: the interface pointer is the object's address */
    LONG References;
    HANDLE Arrived;      /* set by the first arrival */
} DeviceEvents;

static HRESULT STDMETHODCALLTYPE DeviceEvents_QueryInterface(IMediaEventsMM* self, REFIID iid,
                                                             void** out) {
    if (IsEqualIID(iid, &IID_IUnknown) || IsEqualIID(iid, &IID_IMediaEventsMM)) {
        *out = self;
        IMediaEventsMM_AddRef(self);
        return S_OK;
    }
    *out = NULL;
    return E_NOINTERFACE;
}

static ULONG STDMETHODCALLTYPE DeviceEvents_AddRef(IMediaEventsMM* self) {
    return (ULONG)InterlockedIncrement(&((DeviceEvents*)self)->References);
}

static ULONG STDMETHODCALLTYPE DeviceEvents_Release(IMediaEventsMM* self) {
    DeviceEvents* events = (DeviceEvents*)self;
    const LONG left = InterlockedDecrement(&events->References);
    if (left == 0) {
        CloseHandle(events->Arrived);
        free(events);
    }
    return (ULONG)left;
}

static HRESULT STDMETHODCALLTYPE DeviceEvents_ModuleEvent(IMediaEventsMM* self, GUID classId,
                                                          DWORD value) {
    printf("module event %lu\n", (unsigned long)value);
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE DeviceEvents_DeviceArrived(IMediaEventsMM* self,
                                                            DWORD mediaType,
                                                            MM_DEVICE_INFO* device) {
    PrintDevice("device arrived", device);
    SetEvent(((DeviceEvents*)self)->Arrived);
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE DeviceEvents_DeviceRemoved(IMediaEventsMM* self,
                                                            MM_DEVICE_INFO* device) {
    PrintDevice("device removed", device);
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE DeviceEvents_DeviceChanged(IMediaEventsMM* self,
                                                            MM_DEVICE_INFO* device) {
    PrintDevice("device changed", device);
    return S_OK;
}

static IMediaEventsMMVtbl DeviceEventsTable = {
    DeviceEvents_QueryInterface, DeviceEvents_AddRef,        DeviceEvents_Release,
    DeviceEvents_ModuleEvent,    DeviceEvents_DeviceArrived, DeviceEvents_DeviceRemoved,
    DeviceEvents_DeviceChanged,
};

/* ---- The host's stream callbacks: IStreamEventsMM --------------------------------------
 * Called on the stream's reader thread (ConnectionLost also on others). The bytes belong to
 * the module's frame buffer and are reused after the call. */
typedef struct StreamEvents {
    IStreamEventsMM Face;
    LONG References;
    HANDLE Answered; /* set by the first frame or the loss of the connection */
} StreamEvents;

static HRESULT STDMETHODCALLTYPE StreamEvents_QueryInterface(IStreamEventsMM* self,
                                                             REFIID iid, void** out) {
    if (IsEqualIID(iid, &IID_IUnknown) || IsEqualIID(iid, &IID_IStreamEventsMM)) {
        *out = self;
        IStreamEventsMM_AddRef(self);
        return S_OK;
    }
    *out = NULL;
    return E_NOINTERFACE;
}

static ULONG STDMETHODCALLTYPE StreamEvents_AddRef(IStreamEventsMM* self) {
    return (ULONG)InterlockedIncrement(&((StreamEvents*)self)->References);
}

static ULONG STDMETHODCALLTYPE StreamEvents_Release(IStreamEventsMM* self) {
    StreamEvents* events = (StreamEvents*)self;
    const LONG left = InterlockedDecrement(&events->References);
    if (left == 0) {
        CloseHandle(events->Answered);
        free(events);
    }
    return (ULONG)left;
}

static HRESULT STDMETHODCALLTYPE StreamEvents_DataReceived(IStreamEventsMM* self, DWORD length,
                                                           const BYTE* bytes) {
    DWORD i;
    printf("frame: %lu bytes:", (unsigned long)length);
    for (i = 0; i < length && i < 16; ++i) printf(" %02X", bytes[i]);
    printf(i < length ? " ...\n" : "\n");
    fflush(stdout);
    SetEvent(((StreamEvents*)self)->Answered);
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE StreamEvents_ConnectionLost(IStreamEventsMM* self) {
    printf("connection lost\n");
    fflush(stdout);
    SetEvent(((StreamEvents*)self)->Answered);
    return S_OK;
}

static IStreamEventsMMVtbl StreamEventsTable = {
    StreamEvents_QueryInterface, StreamEvents_AddRef,          StreamEvents_Release,
    StreamEvents_DataReceived,   StreamEvents_ConnectionLost,
};

/* ---- The host's steps ------------------------------------------------------------------ */

/* The module's full path: a bare name would also search the current folder and PATH. */
static BOOL ModulePath(const char* given, WCHAR* path, DWORD size) {
    WCHAR wide[MAX_PATH];
    DWORD length;
    if (given != NULL) {
        if (MultiByteToWideChar(CP_ACP, 0, given, -1, wide, MAX_PATH) == 0) return FALSE;
        length = GetFullPathNameW(wide, size, path, NULL);
        return length > 0 && length < size;
    }
    length = GetModuleFileNameW(NULL, path, size);
    if (length == 0 || length >= size) return FALSE;
    while (length > 0 && path[length - 1] != L'\\' && path[length - 1] != L'/') --length;
    if (length + 13 > size) return FALSE;
    wcscpy(path + length, L"TavUSBMM.dll");
    return TRUE;
}

static void PrintMediaInfo(IMediaMM* media) {
    MM_MEDIA_INFO info;
    memset(&info, 0, sizeof(info));
    if (FAILED(Report("GetMediaInfo", IMediaMM_GetMediaInfo(media, &info)))) return;
    printf("media:");
    PrintText("name", info.DisplayName);
    printf(" type %lu class {%08lX-...} initialised %u\n", (unsigned long)info.MediaType,
           (unsigned long)info.ClassId.Data1, info.Initialized);
    SysFreeString(info.DisplayName); /* the caller's copy */
}

/* Lists the devices; returns the id of the first one that carries streams, or 0. */
static DWORD ListDevices(IMediaMM* media, DWORD service) {
    MM_DEVICE_LIST list;
    DWORD usable = 0;
    WORD i;
    memset(&list, 0, sizeof(list));
    if (FAILED(Report("GetDeviceList", IMediaMM_GetDeviceList(media, &list)))) return 0;
    printf("devices: %u\n", list.EntryCount);
    for (i = 0; i < list.EntryCount && list.Entries != NULL; ++i) {
        MM_DEVICE_INFO* device = &list.Entries[i];
        PrintDevice("device listed", device);
        if (usable == 0 && device->StatusFlags == 0 &&
            IMediaMM_CheckService(media, device->DeviceId, service) == S_OK) {
            usable = device->DeviceId;
        }
        /* The array and every string in it are the caller's. */
        SysFreeString(device->Name);
        SysFreeString(device->Identifier);
    }
    CoTaskMemFree(list.Entries);
    return usable;
}

/* Opens the stream, sends an OBEX Connect and waits up to 2 s for the answer. */
static HRESULT UseStream(IMediaMM* media, DWORD deviceId, DWORD service) {
    static const BYTE connect[] = {0x80, 0x00, 0x07, 0x10, 0x00, 0xFF, 0xFE};
    IDataStreamMM* stream = NULL;
    StreamEvents* events;
    MM_STREAM_INFO info;
    HRESULT result;
    char what[64];

    sprintf(what, "OpenStream(0x%04lX, %lu)", (unsigned long)deviceId, (unsigned long)service);
    result = Report(what, IMediaMM_OpenStream(media, deviceId, service, &stream));
    if (FAILED(result)) return result;
    memset(&info, 0, sizeof(info));
    IDataStreamMM_GetInfo(stream, &info);
    printf("stream: device 0x%04X service %lu\n", info.DeviceId, (unsigned long)info.Service);

    events = (StreamEvents*)calloc(1, sizeof(*events));
    if (events == NULL) {
        IDataStreamMM_Release(stream);
        return E_OUTOFMEMORY;
    }
    events->Face.lpVtbl = &StreamEventsTable;
    events->References = 1;
    events->Answered = CreateEventW(NULL, TRUE, FALSE, NULL);
    result = Report("Advise", IDataStreamMM_Advise(stream, (IUnknown*)&events->Face));
    if (SUCCEEDED(result)) {
        result = Report("Send", IDataStreamMM_Send(stream, sizeof(connect), connect));
        if (SUCCEEDED(result) && WaitForSingleObject(events->Answered, 2000) != WAIT_OBJECT_0) {
            printf("no answer within 2 s\n");
        }
    }
    /* After Close no notification comes; the module then drops its reference to events. */
    Report("Close", IDataStreamMM_Close(stream));
    IDataStreamMM_Release(stream);
    IStreamEventsMM_Release(&events->Face);
    return result;
}

int main(int argc, char** argv) {
    WCHAR path[MAX_PATH];
    HMODULE module;
    TavLoadModuleFunction loadModule;
    IUnknown* object = NULL;
    IMediaMM* media = NULL;
    DeviceEvents* events;
    DWORD seconds = argc > 2 ? (DWORD)strtoul(argv[2], NULL, 10) : 3;
    DWORD service = argc > 3 ? (DWORD)strtoul(argv[3], NULL, 10) : 1;
    DWORD deviceId;
    int failed = 0;

    events = (DeviceEvents*)calloc(1, sizeof(*events));
    if (events == NULL) return 1;
    events->Face.lpVtbl = &DeviceEventsTable;
    events->References = 1;
    events->Arrived = CreateEventW(NULL, TRUE, FALSE, NULL);

    if (!ModulePath(argc > 1 ? argv[1] : NULL, path, MAX_PATH)) {
        fprintf(stderr, "no usable module path\n");
        return 1;
    }
    /* Its own import, TavTools.dll, is looked for beside it. */
    module = LoadLibraryExW(path, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == NULL) {
        const DWORD error = GetLastError();
        char tried[MAX_PATH * 3] = "";
        WideCharToMultiByte(CP_UTF8, 0, path, -1, tried, sizeof(tried), NULL, NULL);
        tried[sizeof(tried) - 1] = '\0';
        fprintf(stderr, "cannot load the module %s: error %lu%s\n", tried, (unsigned long)error,
                error == ERROR_MOD_NOT_FOUND
                    ? " (not found there: give the DLL's path as the first argument)"
                    : "");
        return 1;
    }
    loadModule = (TavLoadModuleFunction)(void*)GetProcAddress(module, "TavLoadModule");
    if (loadModule == NULL) {
        fprintf(stderr, "the module has no TavLoadModule\n");
        FreeLibrary(module);
        return 1;
    }

    /* Not CoCreateInstance: the module's object comes from its own export. */
    if (FAILED(Report("TavLoadModule", loadModule(0, &object)))) {
        FreeLibrary(module);
        return 1;
    }
    if (FAILED(Report("QueryInterface(IMediaMM)",
                      IUnknown_QueryInterface(object, &IID_IMediaMM, (void**)&media)))) {
        IUnknown_Release(object);
        FreeLibrary(module);
        return 1;
    }
    PrintMediaInfo(media);

    /* The module keeps its own reference until Uninitialize. */
    if (SUCCEEDED(Report("Initialize", IMediaMM_Initialize(media, (IUnknown*)&events->Face)))) {
        /* The first pass reports the phones at once; devices known only from a registry
           configuration come after a 5 s settle delay. */
        if (WaitForSingleObject(events->Arrived, seconds * 1000) == WAIT_OBJECT_0) {
            Sleep(500); /* the rest of the first pass */
        }
        deviceId = ListDevices(media, service);
        if (deviceId != 0) {
            failed |= FAILED(UseStream(media, deviceId, service));
        } else {
            printf("no listed device carries streams with service %lu: no stream opened\n",
                   (unsigned long)service);
        }
        /* Every device is reported removed, on the monitor thread, before this returns. */
        failed |= FAILED(Report("Uninitialize", IMediaMM_Uninitialize(media)));
    } else {
        failed = 1;
    }

    IMediaMM_Release(media);
    IUnknown_Release(object);
    IMediaEventsMM_Release(&events->Face);
    /* Only now: no object of the module is left, and no call of it is running. */
    FreeLibrary(module);
    printf("module unloaded\n");
    return failed ? 1 : 0;
}
