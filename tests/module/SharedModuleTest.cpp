// The Linux module as a host loads it: dlopen, the entry points found by name, an object from
// TavLoadModule, registration (module_exports checks that nothing else is exported).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/win32.h"

namespace {

// Loads the module afresh for each test and reaches it only through entry points looked up by
// name. TearDown unloads it, so a test must release every object it got before it ends.
class SharedModule : public ::testing::Test {
protected:
    void SetUp() override {
        Module = dlopen(USBMM_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(Module, nullptr) << dlerror();
    }
    void TearDown() override {
        // TearDown also runs after a failed load, when there is no handle to close.
        if (Module != nullptr) dlclose(Module);
    }

    // The cast is unchecked, so Function must match the exported signature exactly. A missing name
    // gives null, which callers assert against before calling.
    template <class Function>
    Function Find(const char* name) {
        return reinterpret_cast<Function>(dlsym(Module, name));
    }

    void* Module = nullptr;
};

TEST_F(SharedModule, HandsOutAnObjectThroughTheEntryPoint) {
    auto load = Find<HRESULT(WINAPI*)(DWORD, IUnknown**)>("TavLoadModule");
    ASSERT_NE(load, nullptr);
    IUnknown* object = nullptr;
    ASSERT_EQ(load(0, &object), S_OK);
    ASSERT_NE(object, nullptr);
    IUnknown* same = nullptr;
    // QueryInterface adds a second reference, so the two releases below return 1 and then 0.
    ASSERT_EQ(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&same)), S_OK);
    EXPECT_EQ(same, object);
    EXPECT_EQ(same->Release(), 1u);
    EXPECT_EQ(object->Release(), 0u);
    auto canUnload = Find<HRESULT(WINAPI*)()>("DllCanUnloadNow");
    ASSERT_NE(canUnload, nullptr);
    // Asked only after the last release, since a live object would keep the module in use.
    EXPECT_EQ(canUnload(), S_OK);
}

TEST_F(SharedModule, RegistersAndUnregisters) {
    auto registerServer = Find<HRESULT(WINAPI*)()>("DllRegisterServer");
    auto unregisterServer = Find<HRESULT(WINAPI*)()>("DllUnregisterServer");
    ASSERT_NE(registerServer, nullptr);
    ASSERT_NE(unregisterServer, nullptr);
    EXPECT_EQ(registerServer(), S_OK);
    EXPECT_EQ(unregisterServer(), S_OK);
}

}  // namespace
