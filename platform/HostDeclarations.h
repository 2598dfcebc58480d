// The hand-written declarations of what the host and the module exchange, for the Linux build
// (the Windows build takes the SDK header widl generates from sdk/TavUSBMM.idl; a check in that
// build keeps the two in step). Included only through platform/HostInterfaces.h, and by that
// check inside a namespace of its own: no include guard, no includes.

struct MM_DEVICE_INFO {
    WORD DeviceId;
    WORD Reserved1;
    BSTR Name;        // owned by the receiver of the record; may be null
    BSTR Identifier;  // likewise
    BYTE EventFlag;
    BYTE Reserved2[3];
    DWORD StatusFlags;  // 0: streams can be opened
};

struct MM_MEDIA_INFO {
    GUID ClassId;
    DWORD MediaType;
    DWORD FixedCode;
    BSTR DisplayName;  // owned by the caller
    BYTE Initialized;
    BYTE FixedFlag;
    BYTE Reserved[2];
    DWORD FixedValue;
};

struct MM_DEVICE_LIST {
    GUID ClassId;
    DWORD MediaType;
    WORD EntryCount;
    WORD Reserved;
    MM_DEVICE_INFO* Entries;  // task memory owned by the caller, with every string in it
};

#pragma pack(push, 2)
struct MM_STREAM_INFO {
    DWORD MediaType;
    DWORD Service;
    WORD DeviceId;
    WORD FixedWord;
};
#pragma pack(pop)

// {DE2240E9-0BB4-4774-9557-A5E2EC62E3CC}
inline constexpr IID IID_IMediaMM = {0xDE2240E9, 0x0BB4, 0x4774,
                                     {0x95, 0x57, 0xA5, 0xE2, 0xEC, 0x62, 0xE3, 0xCC}};
// {782B33D7-F07A-48E4-AB5E-15D91494CCA7}
inline constexpr IID IID_IServerModeMM = {0x782B33D7, 0xF07A, 0x48E4,
                                          {0xAB, 0x5E, 0x15, 0xD9, 0x14, 0x94, 0xCC, 0xA7}};
// {4B74ABEC-3F0D-4519-8C4B-23CBCDA1EF38}
inline constexpr IID IID_IDataStreamMM = {0x4B74ABEC, 0x3F0D, 0x4519,
                                          {0x8C, 0x4B, 0x23, 0xCB, 0xCD, 0xA1, 0xEF, 0x38}};
// {795CA1BA-910E-44C1-8779-49F0F399BD0F}
inline constexpr IID IID_IMediaEventsMM = {0x795CA1BA, 0x910E, 0x44C1,
                                           {0x87, 0x79, 0x49, 0xF0, 0xF3, 0x99, 0xBD, 0x0F}};
// {9601B7BD-2BC3-44B4-B088-9687547137C5}
inline constexpr IID IID_IServerEventsMM = {0x9601B7BD, 0x2BC3, 0x44B4,
                                            {0xB0, 0x88, 0x96, 0x87, 0x54, 0x71, 0x37, 0xC5}};
// {A8C66F4F-063E-4131-987C-7E96AA15FB21}
inline constexpr IID IID_IStreamEventsMM = {0xA8C66F4F, 0x063E, 0x4131,
                                            {0x98, 0x7C, 0x7E, 0x96, 0xAA, 0x15, 0xFB, 0x21}};

struct IDataStreamMM : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Advise(IUnknown* host) = 0;
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
    virtual HRESULT STDMETHODCALLTYPE Send(DWORD count, const BYTE* bytes) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInfo(MM_STREAM_INFO* info) = 0;
};

struct IMediaMM : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Initialize(IUnknown* host) = 0;
    virtual HRESULT STDMETHODCALLTYPE Uninitialize() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMediaInfo(MM_MEDIA_INFO* info) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDeviceList(MM_DEVICE_LIST* list) = 0;
    virtual HRESULT STDMETHODCALLTYPE Refresh() = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenStream(DWORD deviceId, DWORD service,
                                                 IDataStreamMM** stream) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReservedA(DWORD a, DWORD b, DWORD c) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReservedB(DWORD a, DWORD b) = 0;
    virtual HRESULT STDMETHODCALLTYPE CheckService(DWORD deviceId, DWORD service) = 0;
};

struct IServerModeMM : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE StartServer(DWORD service, IUnknown* sink) = 0;
    virtual HRESULT STDMETHODCALLTYPE StopServer(DWORD service) = 0;
};

// Host callbacks. The module guards each stored pointer before it calls it.
struct IMediaEventsMM : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE ModuleEvent(GUID classId, DWORD value) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeviceArrived(DWORD mediaType, MM_DEVICE_INFO* device) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeviceRemoved(MM_DEVICE_INFO* device) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeviceChanged(MM_DEVICE_INFO* device) = 0;
};

struct IServerEventsMM : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE IncomingConnection(DWORD service,
                                                         IDataStreamMM* stream) = 0;
};

struct IStreamEventsMM : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE DataReceived(DWORD length, const BYTE* bytes) = 0;
    virtual HRESULT STDMETHODCALLTYPE ConnectionLost() = 0;
};
