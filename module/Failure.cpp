#include "module/Failure.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "module/Module.h"

void ThrowError(HRESULT hr, DWORD detail) {
    TavLogDump(ModuleInfo, hr, detail);
    throw static_cast<std::int32_t>(hr);
}

void ThrowModuleError(DWORD code, DWORD detail) {
    ThrowError(ModuleResult(code), detail);
}

void ThrowResult(HRESULT hr) {
    throw static_cast<std::int32_t>(hr);
}

void LogFormat(const char* format, ...) {
    char buffer[1024] = {};
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof(buffer), format, arguments);
    va_end(arguments);
    TavLogDump(ModuleInfo, buffer);
}

HRESULT ResultOfCaughtException() noexcept {
    try {
        throw;
    } catch (std::int32_t hr) {
        return static_cast<HRESULT>(hr);
    } catch (std::uint32_t hr) {
        return static_cast<HRESULT>(hr);
#ifdef _WIN32
    } catch (long hr) {  // HRESULT is long in the SDK
        return static_cast<HRESULT>(hr);
    } catch (unsigned long hr) {
        return static_cast<HRESULT>(hr);
#endif
    } catch (...) {
        TavLogDump(ModuleInfo, "Exception catched!");
        return MM_E_UNEXPECTED;
    }
}

bool PassesPointerGuard(const void* pointer) noexcept {
    if (pointer == nullptr) return false;
    // The guard only has to skip null and known-bad addresses; the code-pointer test is
    // the platform's way to reject the latter.
    return !IsBadCodePtr(reinterpret_cast<FARPROC>(const_cast<void*>(pointer)));
}

long PureVirtualCall() noexcept {
    SwallowingBoundary([] { LogFormat("Pure virtual function call!"); });
    return 0;
}
