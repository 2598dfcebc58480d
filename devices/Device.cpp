#include "devices/Device.h"

#include <utility>

#include "module/Failure.h"
#include "module/WideText.h"

namespace {

// A full copy of a held text (same length); absent stays absent. Throws E_OUTOFMEMORY.
UniqueBstr Duplicate(const UniqueBstr& text) {
    if (!text) return UniqueBstr();
    return UniqueBstr(CopyBstrLength(text.get(), SysStringLen(text.get())));
}

void SetText(UniqueBstr& field, const WCHAR* text) {
    if (text == nullptr) return;
    // The old text stays alive until the copy is made, so `text` may point into it; the
    // field itself is absent from here on until the copy succeeds.
    const UniqueBstr old(field.release());
    field.reset(CopyBstr(text));
}

UniqueBstr CopyForCaller(const UniqueBstr& text) noexcept {
    UniqueBstr copy;
    if (text && SysStringLen(text.get()) != 0) {
        SwallowingBoundary([&] { copy = Duplicate(text); });
    }
    return copy;
}

}  // namespace

CDevice::CDevice(const CDevice& source) noexcept {
    SwallowingBoundary([&] {
        EventFlag = source.EventFlag;
        StatusFlags = source.StatusFlags;
        DeviceId = source.DeviceId;
        Name = Duplicate(source.Name);
        Identifier = Duplicate(source.Identifier);
        Description = source.Description;
    });
}

CDevice& CDevice::operator=(const CDevice& source) {
    if (this == &source) return *this;
    UniqueBstr name = Duplicate(source.Name);
    UniqueBstr identifier = Duplicate(source.Identifier);
    DEVICE_DESCRIPTION description = source.Description;
    DeviceId = source.DeviceId;
    Name = std::move(name);
    Identifier = std::move(identifier);
    Description = std::move(description);
    Present = source.Present;
    EventFlag = source.EventFlag;
    StatusFlags = source.StatusFlags;
    return *this;
}

CDevice::~CDevice() = default;

void CDevice::SetName(const WCHAR* text) { SetText(Name, text); }

void CDevice::SetIdentifier(const WCHAR* text) { SetText(Identifier, text); }

UniqueBstr CDevice::GetName() const noexcept { return CopyForCaller(Name); }

UniqueBstr CDevice::GetIdentifier() const noexcept { return CopyForCaller(Identifier); }

bool CDevice::HasName(BSTR text) const noexcept {
    return Name && VarBstrCmp(Name.get(), text, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
}
