#include "devices/InterfaceProbe.h"

#include "module/WideText.h"

namespace {

// Exact, case-sensitive comparison under the user's default locale.
bool SameName(BSTR name, const WCHAR* expected) {
    const UniqueBstr wanted(CopyBstr(expected));
    return VarBstrCmp(name, wanted.get(), LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
}

void FillIfEmpty(std::string& slot, const std::string& path) {
    if (slot.empty()) slot = path;
}

bool IsOwnService(BSTR name) {
    return SameName(name, WTEXT("Zentu OBEX Kelvaro Services")) ||
           SameName(name, WTEXT("Kelvaro Services"));
}

}  // namespace

bool TakesObexForWant(const WCHAR* name) {
    const UniqueBstr wide(CopyBstr(name));
    return IsOwnService(wide.get());
}

void FileByServiceName(const WCHAR* name, const std::string& path,
                       DEVICE_DESCRIPTION& description) {
    const UniqueBstr wide(CopyBstr(name));
    if (SameName(wide.get(), WTEXT("SYNCML-SYNC"))) {
        FillIfEmpty(description.SyncPath, path);
    } else if (SameName(wide.get(), WTEXT("OBEX File Transfer"))) {
        FillIfEmpty(description.ObexPath, path);
    } else if (SameName(wide.get(), WTEXT("SYNCML-DM"))) {
        FillIfEmpty(description.DmPath, path);
    } else if (IsOwnService(wide.get())) {
        (description.ObexPath.empty() ? description.ObexPath : description.SecondObexPath) = path;
    } else if (SameName(wide.get(), WTEXT("SYNCML-SYNC-CLIENT-INIT")) ||
               SameName(wide.get(), WTEXT("SyncML OBEX USB Client"))) {
        FillIfEmpty(description.SyncClientPath, path);
    }
}

void FileByFlag(DWORD flag, const std::string& path, DEVICE_DESCRIPTION& description) {
    if (flag != 0 && description.ObexPath.empty()) {
        description.ObexPath = path;
    } else if (description.SyncPath.empty()) {
        description.SyncPath = path;
    } else if (description.SecondObexPath.empty()) {
        description.SecondObexPath = path;
    }
}

bool OffersService(const DEVICE_DESCRIPTION& description, DWORD service) noexcept {
    switch (service) {
        case 0:
            return !description.Service0Path.empty();
        case 2:
            return !description.ObexPath.empty() || !description.SecondObexPath.empty();
        case 3:
            return !description.SyncPath.empty();
        case 4:
            return !description.DmPath.empty();
        case 5:
            return !description.Service5Path.empty();
        default:
            return true;
    }
}
