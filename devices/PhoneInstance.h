// Which plugged instance of a phone an interface belongs to. Two phones of one model share a
// Key; their interfaces differ in the instance part that the parent USB device gives all of
// its children ("6&1A2B3C4D&0" in USB\VID_1234&PID_00AB&MI_03\6&1A2B3C4D&0&0003). A phone
// plugged back in the same port gets the same instance again, so telling a phone that
// stayed from one that came back needs the removal notifications as well (RemovalMarks.h).
#pragma once

#include <string>

// The Key of `id` (a device instance id or an interface device path, any case), "\" and the
// upper-cased instance part without its last "&" field; the whole part when it has no "&".
// Both spellings of one interface give the same text, and so do all interfaces of one
// plugged phone. Only the first 254 characters are read. Any thread; may throw bad_alloc.
std::string PhoneInstanceOf(const char* id);

// The Key part of a text that PhoneInstanceOf gave.
std::string KeyOfInstance(const std::string& instance);

// The upper-cased instance id of the USB device node that a phone's Identifier
// ("0\VID_xxxx&PID_xxxx\<subkey>") names: "USB\VID_xxxx&PID_xxxx\<SUBKEY>"; empty for an
// absent or other text. May throw bad_alloc.
std::string ParentNodeOf(const std::string& identifier);
// `text` upper-cased as the ANSI runtime does it.
std::string UpperCased(std::string text);
