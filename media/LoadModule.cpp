#include <new>

#include "media/CoMediaMM.h"
#include "module/Exports.h"
#include "module/Failure.h"

HRESULT WINAPI TavLoadModule(DWORD, IUnknown** object) {
    return ReturningBoundary([object] {
        auto* media = new (std::nothrow) CCoMediaMM();
        if (media == nullptr) ThrowModuleError(MM_CODE_OUTOFMEMORY, 0);
        const HRESULT result = media->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(object));
        if (FAILED(result)) {
            delete media;
            ThrowError(result, 0);
        }
        return result;
    });
}
