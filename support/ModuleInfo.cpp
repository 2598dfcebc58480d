#include "platform/TavTools.h"
#include "support/Boundary.h"
#include "support/HostPaths.h"
#include "support/Text.h"

CModuleInfo::CModuleInfo() : ModuleName(nullptr), ModulePath(nullptr), LogFileName(nullptr) {}

namespace {
// A field is replaced, not leaked, when TavInit runs again on the same context.
void Replace(BSTR& field, BSTR value) {
    SysFreeString(field);
    field = value;
}
}  // namespace

void TavInit(HINSTANCE instance, LPCWSTR moduleName, CModuleInfo& info) {
    (void)LibraryBoundary([&] {
        BSTR name = moduleName ? SysAllocString(moduleName) : nullptr;
        if (moduleName && !name) throw std::bad_alloc();
        Replace(info.ModuleName, name);
        Replace(info.ModulePath, ModuleFilePath(instance));
        const std::string log = DefaultLogFile();
        Replace(info.LogFileName, AnsiToBstr(log.data(), static_cast<int>(log.size())));
        return S_OK;
    });
}
