// The media module object as the host sees it: loading, initialisation, the records it
// hands out and the hidden window's life.
#include "devices/DeviceMonitor.h"
#include "tests/media/MediaTestSupport.h"

namespace media_test {
namespace {

constexpr HRESULT NotInitialized = static_cast<HRESULT>(0x80043601);
constexpr const char* WindowClass = "USBMM_56663E8C-10D0-42e4-BD2C-CFAB7B3130C9";

IMediaMM* LoadMedia() {
    IUnknown* unknown = nullptr;
    EXPECT_EQ(TavLoadModule(0, &unknown), S_OK);
    IMediaMM* media = nullptr;
    EXPECT_EQ(unknown->QueryInterface(IID_IMediaMM, reinterpret_cast<void**>(&media)), S_OK);
    unknown->Release();
    return media;
}

using HostLifecycle = MediaTest;

TEST_F(HostLifecycle, EachLoadGivesANewObjectWithOneReference) {
    IUnknown* first = nullptr;
    IUnknown* second = nullptr;
    ASSERT_EQ(TavLoadModule(0, &first), S_OK);
    ASSERT_EQ(TavLoadModule(0, &second), S_OK);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->AddRef(), 2u);
    EXPECT_EQ(first->Release(), 1u);
    EXPECT_EQ(first->Release(), 0u);
    EXPECT_EQ(second->Release(), 0u);
}

TEST_F(HostLifecycle, AQueryWithoutAnOutPointerIsRefused) {
    IMediaMM* media = LoadMedia();
    for (const IID& iid : {IID_IUnknown, IID_IMediaMM, IID_IServerModeMM, IID_IDataStreamMM}) {
        EXPECT_EQ(media->QueryInterface(iid, nullptr), E_POINTER);
    }
    EXPECT_EQ(media->Release(), 0u) << "a refused query took no reference";
}

TEST_F(HostLifecycle, InitializeAndUninitializeFollowTheObjectState) {
    RecordingHost host;
    IMediaMM* media = LoadMedia();
    EXPECT_EQ(media->Uninitialize(), NotInitialized);
    ASSERT_EQ(media->Initialize(&host), S_OK);
    EXPECT_EQ(host.ReferenceCount(), 1);
    EXPECT_EQ(media->Initialize(&host), static_cast<HRESULT>(0x80043600));
    EXPECT_EQ(host.ReferenceCount(), 1);
    EXPECT_EQ(media->Uninitialize(), S_OK);
    EXPECT_EQ(host.ReferenceCount(), 0);
    EXPECT_EQ(media->Uninitialize(), NotInitialized);
    // A later Initialize repeats the same steps.
    ASSERT_EQ(media->Initialize(&host), S_OK);
    EXPECT_EQ(media->Uninitialize(), S_OK);
    EXPECT_EQ(media->Release(), 0u);
}

TEST_F(HostLifecycle, InitializeWithoutAHostIsLoggedInvalid) {
    ExpectLog("hr=0x80043002 detail=0");
    IMediaMM* media = LoadMedia();
    EXPECT_EQ(media->Initialize(nullptr), static_cast<HRESULT>(0x80043002));
    EXPECT_EQ(Log.Lines(), std::vector<std::string>{"hr=0x80043002 detail=0"});
    media->Release();
}

TEST_F(HostLifecycle, HostWithoutEventsLeavesTheMediaStopped) {
    RecordingHost host(false);
    IMediaMM* media = LoadMedia();
    EXPECT_EQ(media->Initialize(&host), E_NOINTERFACE);
    EXPECT_TRUE(sim::Windows().empty());
    MM_MEDIA_INFO info{};
    ASSERT_EQ(media->GetMediaInfo(&info), S_OK);
    EXPECT_EQ(info.Initialized, 0);
    SysFreeString(info.DisplayName);
    EXPECT_EQ(media->Uninitialize(), NotInitialized);
    media->Release();
}

TEST_F(HostLifecycle, MediaInfoFieldByField) {
    RecordingHost host;
    IMediaMM* media = LoadMedia();
    EXPECT_EQ(media->GetMediaInfo(nullptr), static_cast<HRESULT>(0x80043002));
    for (BYTE initialized : {0, 1}) {
        if (initialized) {
            ASSERT_EQ(media->Initialize(&host), S_OK);
        }
        MM_MEDIA_INFO info;
        std::memset(&info, 0xCD, sizeof(info));
        ASSERT_EQ(media->GetMediaInfo(&info), S_OK);
        EXPECT_EQ(info.ClassId, ModuleClassId);
        EXPECT_EQ(info.MediaType, 3u);
        EXPECT_EQ(info.FixedCode, 3u);
        EXPECT_EQ(Narrow(info.DisplayName), "USB cable");
        EXPECT_EQ(info.Initialized, initialized);
        EXPECT_EQ(info.FixedFlag, 1);
        EXPECT_EQ(info.Reserved[0], 0xCD) << "reserved bytes are not written";
        EXPECT_EQ(info.FixedValue, 2u);
        SysFreeString(info.DisplayName);
    }
    EXPECT_EQ(media->Uninitialize(), S_OK);
    media->Release();
}

TEST_F(HostLifecycle, EmptyDeviceList) {
    RecordingHost host;
    IMediaMM* media = LoadMedia();
    EXPECT_EQ(media->GetDeviceList(nullptr), static_cast<HRESULT>(0x80043002));
    EXPECT_TRUE(Log.Lines().empty());
    ASSERT_EQ(media->Initialize(&host), S_OK);
    MM_DEVICE_LIST list;
    std::memset(&list, 0xCD, sizeof(list));
    ASSERT_EQ(media->GetDeviceList(&list), S_OK);
    EXPECT_EQ(list.ClassId, ModuleClassId);
    EXPECT_EQ(list.MediaType, 3u);
    EXPECT_EQ(list.EntryCount, 0);
    EXPECT_EQ(list.Entries, nullptr);
    EXPECT_EQ(media->Uninitialize(), S_OK);
    media->Release();
}

TEST_F(HostLifecycle, CallsThatDependOnTheState) {
    RecordingHost host;
    IUnknown* unknown = nullptr;
    ASSERT_EQ(TavLoadModule(0, &unknown), S_OK);
    IMediaMM* media = nullptr;
    IServerModeMM* server = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IMediaMM, reinterpret_cast<void**>(&media)), S_OK);
    ASSERT_EQ(unknown->QueryInterface(IID_IServerModeMM, reinterpret_cast<void**>(&server)), S_OK);
    IDataStreamMM* stream = nullptr;
    for (bool initialized : {false, true}) {
        SCOPED_TRACE(initialized ? "initialized" : "not initialized");
        if (initialized) {
            ASSERT_EQ(media->Initialize(&host), S_OK);
        }
        EXPECT_EQ(media->ReservedA(1, 2, 3), E_NOTIMPL);
        EXPECT_EQ(media->ReservedB(1, 2), E_NOTIMPL);
        EXPECT_EQ(media->Refresh(), S_OK);
        EXPECT_EQ(media->CheckService(0x3001, 1), static_cast<HRESULT>(0x80043604));
        EXPECT_EQ(media->OpenStream(0x3001, 1, nullptr), static_cast<HRESULT>(0x80043002));
        EXPECT_EQ(media->OpenStream(0x3001, 1, &stream),
                  initialized ? static_cast<HRESULT>(0x80043604) : NotInitialized);
        EXPECT_EQ(stream, nullptr);
        EXPECT_EQ(server->StartServer(3, &host), initialized ? S_OK : NotInitialized);
        EXPECT_EQ(server->StopServer(3), initialized ? S_OK : NotInitialized);
    }
    EXPECT_EQ(media->Uninitialize(), S_OK);
    server->Release();
    media->Release();
    EXPECT_EQ(unknown->Release(), 0u);
}

TEST_F(HostLifecycle, HiddenWindowLivesWhileInitialized) {
    RecordingHost host;
    IMediaMM* media = LoadMedia();
    EXPECT_EQ(FindWindowA(WindowClass, nullptr), nullptr);
    ASSERT_EQ(media->Initialize(&host), S_OK);
    const std::vector<sim::WindowInfo> windows = sim::Windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].ClassName, WindowClass);
    EXPECT_EQ(windows[0].Title, "USB Media Module");
    EXPECT_FALSE(windows[0].Visible);
    EXPECT_NE(windows[0].OwnerThread, GetCurrentThreadId());
    EXPECT_EQ(FindWindowA(WindowClass, "USB Media Module"), windows[0].Window);
    EXPECT_EQ(sim::DeviceNotifications(), CDeviceMonitor::Registrations);
    EXPECT_EQ(media->Uninitialize(), S_OK);
    EXPECT_EQ(FindWindowA(WindowClass, nullptr), nullptr);
    EXPECT_EQ(sim::DeviceNotifications(), 0u);
    EXPECT_EQ(sim::WindowClasses(), 0u);
    media->Release();
}

TEST_F(HostLifecycle, SecondMediaCannotStartWhileTheFirstHoldsTheWindowClass) {
    RecordingHost host;
    IMediaMM* first = LoadMedia();
    ASSERT_EQ(first->Initialize(&host), S_OK);
    IMediaMM* second = LoadMedia();
    ExpectLog("hr=0x80043602 detail=0");
    EXPECT_EQ(second->Initialize(&host), static_cast<HRESULT>(0x80043602));
    EXPECT_GE(Log.Count("hr=0x80043602 detail=0"), 1);
    EXPECT_EQ(sim::Windows().size(), 1u);
    EXPECT_EQ(host.ReferenceCount(), 1) << "the failed start released its host reference";
    second->Release();
    EXPECT_EQ(first->Uninitialize(), S_OK);
    first->Release();
    // Once the class is free again, a media starts.
    IMediaMM* third = LoadMedia();
    EXPECT_EQ(third->Initialize(&host), S_OK);
    EXPECT_EQ(third->Uninitialize(), S_OK);
    third->Release();
}

TEST_F(HostLifecycle, ReleasingAnInitializedObjectStopsIt) {
    RecordingHost host;
    IMediaMM* media = LoadMedia();
    ASSERT_EQ(media->Initialize(&host), S_OK);
    EXPECT_EQ(media->Release(), 0u);
    EXPECT_TRUE(sim::Windows().empty());
    EXPECT_EQ(host.ReferenceCount(), 0);
}

}  // namespace
}  // namespace media_test
