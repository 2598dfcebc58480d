#include "devices/InterfaceProbe.h"

#include <memory>

#include "devices/DriverAnswer.h"
#include "devices/DriverRequest.h"
#include "module/Failure.h"
#include "module/WideText.h"
#include "platform/PhoneDriver.h"

namespace {

using Outcome = COverlappedRequest::Outcome;

constexpr DWORD NameOpenDetail = 900;

// Exact, case-sensitive comparison under the user's default locale.
bool SameName(BSTR name, const WCHAR* expected) {
    const UniqueBstr wanted(CopyBstr(expected));
    return VarBstrCmp(name, wanted.get(), LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
}

void FillIfEmpty(std::string& slot, const std::string& path) {
    if (slot.empty()) slot = path;
}

// An unnamed interface: the driver's flag asks for ObexPath; otherwise the first free of
// SyncPath and SecondObexPath.
void FileByFlag(DWORD flag, const std::string& path, DEVICE_DESCRIPTION& description) {
    if (flag != 0 && description.ObexPath.empty()) {
        description.ObexPath = path;
    } else if (description.SyncPath.empty()) {
        description.SyncPath = path;
    } else if (description.SecondObexPath.empty()) {
        description.SecondObexPath = path;
    }
}

// The body of IdentifyInterface; a thrown code or a failure result ends it with false.
HRESULT ProbeInterface(const std::string& path, DEVICE_DESCRIPTION& description,
                       HANDLE interrupt) {
    if (path == description.ObexPath || path == description.SyncPath ||
        path == description.SecondObexPath) {
        return S_OK;
    }
    const std::unique_ptr<COverlappedRequest> request = NewDriverRequest(PHONE_SERVICE_NAME_SIZE);
    const UniqueFile file = OpenInterface(path);
    if (!file) ThrowError(E_FAIL, 0);

    const Outcome named = SendControl(*request, file.get(), IOCTL_USBPHONE_GET_SERVICE_NAME,
                                      nullptr, 0, PHONE_SERVICE_NAME_SIZE, interrupt);
    // A failed request says nothing about the interface; it is not taken for an unnamed one.
    if (named == Outcome::Failed) return E_FAIL;
    if (named != Outcome::Completed) return S_OK;
    const std::basic_string<WCHAR> name = BlockText(*request, PHONE_SERVICE_NAME_OFFSET);
    if (!name.empty()) {
        FileByServiceName(name.c_str(), path, description);
        description.IdentifiedByQuery = false;
        return S_OK;
    }

    const Outcome flagged = SendControl(*request, file.get(), IOCTL_USBPHONE_GET_INTERFACE_FLAG,
                                        nullptr, 0, sizeof(DWORD), interrupt);
    const DWORD flag = flagged == Outcome::Completed
                           ? AnswerValue(request->Buffer(), request->BufferSize())
                           : 0;
    FileByFlag(flag, path, description);
    description.IdentifiedByQuery = true;
    return flagged == Outcome::Failed ? E_FAIL : S_OK;
}

}  // namespace

void FileByServiceName(const WCHAR* name, const std::string& path,
                       DEVICE_DESCRIPTION& description) {
    const UniqueBstr wide(CopyBstr(name));
    if (SameName(wide.get(), WTEXT("SYNCML-SYNC"))) {
        FillIfEmpty(description.SyncPath, path);
    } else if (SameName(wide.get(), WTEXT("OBEX File Transfer"))) {
        FillIfEmpty(description.ObexPath, path);
    } else if (SameName(wide.get(), WTEXT("SYNCML-DM"))) {
        FillIfEmpty(description.DmPath, path);
    } else if (SameName(wide.get(), WTEXT("Zentu OBEX Kelvaro Services")) ||
               SameName(wide.get(), WTEXT("Kelvaro Services"))) {
        (description.ObexPath.empty() ? description.ObexPath : description.SecondObexPath) = path;
    } else if (SameName(wide.get(), WTEXT("SYNCML-SYNC-CLIENT-INIT")) ||
               SameName(wide.get(), WTEXT("SyncML OBEX USB Client"))) {
        FillIfEmpty(description.SyncClientPath, path);
    }
}

bool IdentifyInterface(const std::string& path, DEVICE_DESCRIPTION& description,
                       HANDLE interrupt) noexcept {
    const HRESULT result =
        ReturningBoundary([&] { return ProbeInterface(path, description, interrupt); });
    return SUCCEEDED(result);
}

bool QueryName(CDevice& device, HANDLE interrupt) noexcept {
    const HRESULT result = ReturningBoundary([&]() -> HRESULT {
        const std::unique_ptr<COverlappedRequest> request =
            NewDriverRequest(PHONE_DEVICE_INFO_SIZE);
        DEVICE_DESCRIPTION description;
        device.GetDescription(description);
        const UniqueFile file = description.ObexPath.empty()
                                    ? UniqueFile()
                                    : OpenInterface(description.ObexPath);
        if (!file) ThrowError(E_FAIL, NameOpenDetail);
        const Outcome answered = SendControl(*request, file.get(), IOCTL_USBPHONE_GET_DEVICE_INFO,
                                             nullptr, 0, PHONE_DEVICE_INFO_SIZE, interrupt);
        // A name that does not come within the limit is given up: the phone is reported
        // without one, so that its services stay usable.
        if (answered == Outcome::TimedOut) return S_OK;
        if (answered != Outcome::Completed) return E_FAIL;
        const std::basic_string<WCHAR> name = BlockText(*request, PHONE_DEVICE_NAME_OFFSET);
        const UniqueBstr wide(CopyBstrLength(name.data(), static_cast<UINT>(name.size())));
        device.SetName(wide.get());
        return S_OK;
    });
    return SUCCEEDED(result);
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
