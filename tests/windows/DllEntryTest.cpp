// The module as the host framework reaches it on Windows: loaded with LoadLibrary, its entry
// points found by plain name, each called through a __stdcall pointer. A callee that does not
// pop its arguments (a missing __stdcall) leaves the host's stack unbalanced, which the thunk
// below measures.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <vector>

namespace {

struct CallOutcome {
    HRESULT result;
    uint32_t bytesPopped;  // by the callee: all of its arguments for __stdcall, none for __cdecl
};

// Pushes the 32-bit arguments right to left, calls, and measures the stack on return.
CallOutcome CallMeasured(FARPROC function, const std::vector<uint32_t>& arguments)
{
    const uint32_t* first = arguments.data();
    uint32_t count = static_cast<uint32_t>(arguments.size());
    uint32_t result;
    uint32_t bytesLeft;
    asm volatile(
        "movl %%esp, %%edi\n\t"
        "movl %[count], %%ecx\n"
        "1:\n\t"
        "jecxz 2f\n\t"
        "pushl -4(%[first],%%ecx,4)\n\t"
        "decl %%ecx\n\t"
        "jmp 1b\n"
        "2:\n\t"
        "call *%[function]\n\t"
        "movl %%esp, %%ecx\n\t"
        "movl %%edi, %%esp\n\t"
        "subl %%ecx, %%edi\n\t"
        : "=a"(result), "=&D"(bytesLeft)
        : [function] "r"(function), [first] "r"(first), [count] "r"(count)
        : "ecx", "edx", "memory", "cc");
    return {static_cast<HRESULT>(result), 4 * count - bytesLeft};
}

uint32_t Arg(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// {9A34CBAD-3DAB-4439-9D6E-FE717F04C224}
const GUID ModuleClassId = {0x9A34CBAD, 0x3DAB, 0x4439,
                            {0x9D, 0x6E, 0xFE, 0x71, 0x7F, 0x04, 0xC2, 0x24}};

class DllEntry : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_ = LoadLibraryA("TavUSBMM.dll");
        ASSERT_NE(module_, nullptr) << "LoadLibrary failed with " << GetLastError();
    }
    void TearDown() override
    {
        if (module_ != nullptr) {
            EXPECT_TRUE(FreeLibrary(module_));
        }
    }
    FARPROC Entry(const char* name)
    {
        FARPROC entry = GetProcAddress(module_, name);
        EXPECT_NE(entry, nullptr) << name;
        return entry;
    }

    HMODULE module_ = nullptr;
};

TEST_F(DllEntry, EveryEntryPopsItsArgumentsAndAnswers)
{
    void* untouched = reinterpret_cast<void*>(0x5a5a5a5a);
    void* classObject = untouched;
    struct Case {
        const char* name;
        std::vector<uint32_t> arguments;
        HRESULT expected;
    } cases[] = {
        {"DllCanUnloadNow", {}, S_OK},
        {"DllGetClassObject",
         {Arg(&ModuleClassId), Arg(&IID_IClassFactory), Arg(&classObject)},
         E_FAIL},
        {"DllRegisterServer", {}, S_OK},
        {"DllUnregisterServer", {}, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FARPROC entry = Entry(c.name);
        if (entry == nullptr) continue;
        CallOutcome outcome = CallMeasured(entry, c.arguments);
        EXPECT_EQ(outcome.bytesPopped, 4 * c.arguments.size());
        EXPECT_EQ(outcome.result, c.expected);
    }
    EXPECT_EQ(classObject, untouched);
}

TEST_F(DllEntry, TavLoadModuleHandsOutAnObjectTheModuleLetsGoOf)
{
    FARPROC load = Entry("TavLoadModule");
    ASSERT_NE(load, nullptr);
    IUnknown* object = nullptr;
    CallOutcome outcome = CallMeasured(load, {0, Arg(&object)});
    EXPECT_EQ(outcome.bytesPopped, 8u);
    ASSERT_EQ(outcome.result, S_OK);
    ASSERT_NE(object, nullptr);

    // The module stays loaded while the object lives, and may go once it is released.
    auto canUnload = reinterpret_cast<HRESULT(WINAPI*)()>(Entry("DllCanUnloadNow"));
    EXPECT_EQ(canUnload(), S_FALSE);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(canUnload(), S_OK);
}

}  // namespace
