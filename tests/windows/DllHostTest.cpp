// The loaded DLL doing a host's work: registration through the support library, and a media
// started with a host whose hidden window belongs to the module's instance.
#include <gtest/gtest.h>

#include <string>

#include "platform/HostInterfaces.h"
#include "tests/common/HostSink.h"
#include "tests/common/ProcessWindow.h"

namespace {

constexpr const char* RecordKey =
    "SOFTWARE\\Tav\\Connectivity\\Modules\\{9A34CBAD-3DAB-4439-9D6E-FE717F04C224}";
constexpr const char* WindowClass = "USBMM_56663E8C-10D0-42e4-BD2C-CFAB7B3130C9";

class CEventsHost : public host_fake::HostSink<IMediaEventsMM> {
public:
    HRESULT STDMETHODCALLTYPE ModuleEvent(GUID, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE DeviceArrived(DWORD, MM_DEVICE_INFO*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE DeviceRemoved(MM_DEVICE_INFO*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE DeviceChanged(MM_DEVICE_INFO*) override { return S_OK; }
};

std::string ReadString(HKEY key, const char* name) {
    char value[MAX_PATH] = {};
    DWORD size = sizeof(value) - 1;
    DWORD type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return "<missing>";
    }
    return value;
}

class DllHost : public ::testing::Test {
protected:
    void SetUp() override {
        Module = LoadLibraryA("TavUSBMM.dll");
        ASSERT_NE(Module, nullptr);
    }
    void TearDown() override {
        if (Module != nullptr) FreeLibrary(Module);
    }
    template <class Function>
    Function Entry(const char* name) {
        return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(Module, name)));
    }
    HMODULE Module = nullptr;
};

TEST_F(DllHost, RegistrationRecordNamesTheLoadedFile) {
    using Call = HRESULT(WINAPI*)();
    ASSERT_EQ(Entry<Call>("DllRegisterServer")(), S_OK);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, RecordKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    char path[MAX_PATH] = {};
    GetModuleFileNameA(Module, path, MAX_PATH);
    EXPECT_EQ(ReadString(key, "Name"), "USB cable");
    EXPECT_EQ(ReadString(key, "Path"), path) << "process attach saved the module handle";
    DWORD mediaType = 0;
    DWORD size = sizeof(mediaType);
    EXPECT_EQ(RegQueryValueExA(key, "MediaType", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(&mediaType), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(mediaType, 3u);
    RegCloseKey(key);

    ASSERT_EQ(Entry<Call>("DllUnregisterServer")(), S_OK);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, RecordKey, 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Entry<Call>("DllUnregisterServer")(), S_OK);
}

TEST_F(DllHost, InitializedMediaOwnsAHiddenWindowOfTheModule) {
    using Load = HRESULT(WINAPI*)(DWORD, IUnknown**);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(Entry<Load>("TavLoadModule")(0, &unknown), S_OK);
    IMediaMM* media = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IMediaMM, reinterpret_cast<void**>(&media)), S_OK);
    CEventsHost host;
    ASSERT_EQ(media->Initialize(&host), S_OK);
    const HWND window = FindProcessWindow(WindowClass, "USB Media Module");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(reinterpret_cast<HMODULE>(GetClassLongPtrA(window, GCLP_HMODULE)), Module);
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_EQ(media->Uninitialize(), S_OK);
    EXPECT_EQ(FindProcessWindow(WindowClass, nullptr), nullptr);
    media->Release();
    EXPECT_EQ(unknown->Release(), 0u);
}

}  // namespace
