// Identities of a phone derived from the texts Windows gives for its device nodes: a device
// instance id (USB\VID_1234&PID_00AB&MI_03\6&1A2B3C4D&0&0003) or an interface device path
// (\\?\usb#vid_1234&pid_00ab&mi_03#6&1a2b3c4d&0&0003#{...}). Both spellings give one Key.
#pragma once

#include "devices/DeviceDescription.h"
#include "module/Owners.h"

// `id`: a NUL-terminated narrow text (null is the empty text); only its first 254
// characters are read. An interface device path ("\\?\" first) is read as its node's
// instance id: without that start and its "#{class}" end, each "#" read as "\", so that a
// plain USB node (no "&MI_" part) gives one Key in both spellings.
// parent false: sets description.Key to the 18 characters from the first "VID_" of the
//   upper-cased id (fewer when it ends first; empty without "VID_"), followed by the
//   11 characters that start 7 after its first "IF_" when it has one and the Key has all
//   18; returns null.
// parent true: leaves `description` alone and returns the parent USB device's Identifier
//   "0\VID_xxxx&PID_xxxx\<subkey>", where <subkey> is the subkey of the key
//   "SYSTEM\CurrentControlSet\Enum\USB\VID_xxxx&PID_xxxx" under HKEY_LOCAL_MACHINE whose
//   "ParentIdPrefix" (upper-cased) equals the id's text between its last "\" and its last
//   "&" (at least 2 characters); null when it cannot be derived.
//   Reads the registry (at most 10 000 subkeys), so it may take a while; any thread.
// Never throws: a failure leaves the Key as it was, or gives null.
UniqueBstr ParseInstanceId(const char* id, DEVICE_DESCRIPTION& description, bool parent) noexcept;
