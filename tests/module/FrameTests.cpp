// The object base, the failure convention and the scoped lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "module/AutoLock.h"
#include "module/CoBase.h"
#include "module/Failure.h"
#include "tests/common/LogCapture.h"

namespace {

struct ITestAlpha : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Alpha() = 0;
};
struct ITestBeta : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Beta() = 0;
};
constexpr IID IID_ITestAlpha = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr IID IID_ITestBeta = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

// A small object built like the module's component objects: base, faces, then its own part.
class CCoTestObject : public CCoBaseImpl, public CIFImpl<ITestAlpha>, public CIFImpl<ITestBeta> {
public:
    explicit CCoTestObject(bool* destroyed) : Destroyed(destroyed) {}
    ~CCoTestObject() override { *Destroyed = true; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        return InternalQueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InternalAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return InternalRelease(); }
    HRESULT ObjectQueryInterface(REFIID iid, void** out) override {
        return InternalQueryInterface(iid, out);
    }
    ULONG ObjectAddRef() override { return InternalAddRef(); }
    ULONG ObjectRelease() override { return InternalRelease(); }

    HRESULT InternalQueryInterface(REFIID iid, void** out) override {
        void* face = nullptr;
        if (std::memcmp(&iid, &IID_IUnknown, sizeof(IID)) == 0) {
            face = static_cast<CCoBaseImpl*>(this);
        } else if (std::memcmp(&iid, &IID_ITestAlpha, sizeof(IID)) == 0) {
            face = static_cast<ITestAlpha*>(this);
        } else if (std::memcmp(&iid, &IID_ITestBeta, sizeof(IID)) == 0) {
            face = static_cast<ITestBeta*>(this);
        }
        *out = face;
        if (face == nullptr) return E_NOINTERFACE;
        InternalAddRef();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Alpha() override {
        return ReturningBoundary([]() -> HRESULT { throw std::runtime_error("boom"); });
    }
    HRESULT STDMETHODCALLTYPE Beta() override {
        return ReturningBoundary([]() -> HRESULT { ThrowModuleError(0x3605, 1001); });
    }

private:
    bool* Destroyed;
};

IUnknown* NewTestObject(bool* destroyed) {
    auto* object = new CCoTestObject(destroyed);
    IUnknown* unknown = nullptr;
    EXPECT_EQ(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    return unknown;
}

TEST(CoBase, EveryFaceAnswersTheSameIdentity) {
    bool destroyed = false;
    IUnknown* unknown = NewTestObject(&destroyed);
    ITestAlpha* alpha = nullptr;
    ITestBeta* beta = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_ITestAlpha, reinterpret_cast<void**>(&alpha)), S_OK);
    ASSERT_EQ(alpha->QueryInterface(IID_ITestBeta, reinterpret_cast<void**>(&beta)), S_OK);
    for (IUnknown* face : {static_cast<IUnknown*>(alpha), static_cast<IUnknown*>(beta)}) {
        IUnknown* identity = nullptr;
        ASSERT_EQ(face->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
        EXPECT_EQ(identity, unknown);
        identity->Release();
    }
    EXPECT_EQ(beta->Release(), 2u);
    EXPECT_EQ(alpha->Release(), 1u);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(unknown->Release(), 0u);
    EXPECT_TRUE(destroyed);
}

TEST(CoBase, UnknownInterfaceStoresNull) {
    bool destroyed = false;
    IUnknown* unknown = NewTestObject(&destroyed);
    void* out = reinterpret_cast<void*>(0x1234);
    const IID other = {0xDEADBEEF, 0, 0, {0}};
    EXPECT_EQ(unknown->QueryInterface(other, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(unknown->Release(), 0u);
}

TEST(Boundary, UnexpectedExceptionLogsOnceAndGivesUnexpected) {
    LogCapture log;
    bool destroyed = false;
    IUnknown* unknown = NewTestObject(&destroyed);
    ITestAlpha* alpha = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_ITestAlpha, reinterpret_cast<void**>(&alpha)), S_OK);
    EXPECT_EQ(alpha->Alpha(), static_cast<HRESULT>(0x80043001));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Exception catched!"});
    alpha->Release();
    unknown->Release();
}

TEST(Boundary, ModuleErrorLogsThePairOnceAndIsTheResult) {
    LogCapture log;
    bool destroyed = false;
    IUnknown* unknown = NewTestObject(&destroyed);
    ITestBeta* beta = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_ITestBeta, reinterpret_cast<void**>(&beta)), S_OK);
    EXPECT_EQ(beta->Beta(), static_cast<HRESULT>(0x80043605));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"hr=0x80043605 detail=1001"});
    beta->Release();
    unknown->Release();
}

TEST(Boundary, ThrownCodesOfEitherSignednessAreResults) {
    LogCapture log;
    EXPECT_EQ(ReturningBoundary([]() -> HRESULT { throw static_cast<std::uint32_t>(0x80043607u); }),
              static_cast<HRESULT>(0x80043607));
    EXPECT_EQ(ReturningBoundary([]() -> HRESULT { ThrowResult(E_OUTOFMEMORY); }), E_OUTOFMEMORY);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(Boundary, SwallowingDropsCodesAndLogsTheRest) {
    LogCapture log;
    EXPECT_FALSE(SwallowingBoundary([] { ThrowResult(E_FAIL); }));
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_FALSE(SwallowingBoundary([] { throw std::bad_alloc(); }));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Exception catched!"});
    EXPECT_TRUE(SwallowingBoundary([] {}));
}

TEST(Failure, LogFormatCutsAt1023Characters) {
    LogCapture log;
    const std::string text(1500, 'x');
    LogFormat("%s", text.c_str());
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0], std::string(1023, 'x'));
}

TEST(Failure, PointerGuardSkipsNullAndTheNullPage) {
    int local = 0;
    EXPECT_FALSE(PassesPointerGuard(nullptr));
    EXPECT_FALSE(PassesPointerGuard(reinterpret_cast<void*>(0x10)));
    EXPECT_TRUE(PassesPointerGuard(&local));
}

TEST(AutoLock, UnlockReleasesAtOnceAndOnlyOnce) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    std::atomic<bool> entered{false};
    {
        CAutoLock lock(&section);
        lock.Unlock();
        std::thread other([&] {
            EnterCriticalSection(&section);
            entered = true;
            LeaveCriticalSection(&section);
        });
        other.join();
        EXPECT_TRUE(entered);
    }
    // A second leave at the end of the scope would have broken the section for this owner.
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    LeaveCriticalSection(&section);
    DeleteCriticalSection(&section);
}

TEST(AutoLock, GuardFailingSectionIsNeitherEnteredNorLeft) {
    CAutoLock lock(nullptr);
    lock.Unlock();
}

}  // namespace
