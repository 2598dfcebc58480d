// The module's record of one device: the number the host addresses it by, the two wide
// texts the host is shown, its description, the scan's presence mark and its status word.
// A record has no lock of its own: a listed record is changed only under its list's
// ListLock, a staged one only by the monitor thread.
#pragma once

#include "devices/DeviceDescription.h"
#include "module/Owners.h"
#include "platform/win32.h"

class CDevice {
public:
    CDevice() noexcept = default;
    // Copies EventFlag, StatusFlags, DeviceId, Name, Identifier and Description, in that
    // order; Present is true whatever the source holds. Never fails outward: a thrown code
    // is dropped, anything else is logged ("Exception catched!"), and the copy keeps what
    // was copied so far and defaults for the rest.
    CDevice(const CDevice& source) noexcept;
    // Copies every field, Present as well. Throws E_OUTOFMEMORY (or std::bad_alloc) when a
    // text cannot be copied; this record is then unchanged.
    CDevice& operator=(const CDevice& source);
    virtual ~CDevice();

    void SetDeviceId(WORD id) noexcept { DeviceId = id; }
    WORD GetDeviceId() const noexcept { return DeviceId; }

    // An absent (null) text changes nothing. Otherwise the field becomes a copy of `text` up
    // to its first NUL (an empty text stays an empty name, distinct from an absent one).
    // Throws E_OUTOFMEMORY when the copy cannot be made; the field is then absent.
    void SetName(const WCHAR* text);
    void SetIdentifier(const WCHAR* text);
    // A new copy for the caller; null when the text is absent or empty, or cannot be copied.
    UniqueBstr GetName() const noexcept;
    UniqueBstr GetIdentifier() const noexcept;
    // True when Name is present and equal to `text`: exact, case-sensitive comparison under
    // the user's default locale.
    bool HasName(BSTR text) const noexcept;

    void GetDescription(DEVICE_DESCRIPTION& description) const { description = Description; }
    void SetDescription(const DEVICE_DESCRIPTION& description) { Description = description; }
    const std::string& GetKey() const noexcept { return Description.Key; }
    // Whether this record denotes the same device as `description` (by Key).
    bool Matches(const DEVICE_DESCRIPTION& description) const noexcept {
        return SameDevice(Description, description);
    }

    DWORD GetStatusFlags() const noexcept { return StatusFlags; }
    // 0: found through the driver's interfaces (streams can be opened); 1 and 2: recognised
    // by hardware identifier with and without a setup class. Bits are only ever added.
    void AddStatusFlags(DWORD flags) noexcept { StatusFlags |= flags; }

private:
    WORD DeviceId = 0;
    UniqueBstr Name;        // null: absent
    UniqueBstr Identifier;  // null: absent
    DEVICE_DESCRIPTION Description;

public:
    // Seen in the current scan; cleared and set by the owning list.
    bool Present = true;
    // Copied into every device-event record sent to the host.
    bool EventFlag = true;

private:
    DWORD StatusFlags = 0;
};
