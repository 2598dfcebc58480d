// Key and interface paths of one device: a plain value record of narrow (ANSI) texts.
// Copying may throw std::bad_alloc.
#pragma once

#include <string>

struct DEVICE_DESCRIPTION {
    std::string Key;             // identifies the physical device; the only text matched
    std::string ObexPath;        // primary OBEX interface: services 1 and 2, the device name
    std::string SyncPath;        // service 3
    std::string DmPath;          // service 4
    std::string SyncClientPath;  // client-initiated SyncML channel (server mode)
    std::string Service0Path;    // service 0
    std::string SecondObexPath;  // services 1 and 2 when ObexPath is empty
    std::string Service5Path;    // service 5
    std::string Service128Path;  // service 128
    bool IdentifiedByQuery = false;  // the last main interface examined had no service name
    bool Prepared = false;           // the driver's preparation step has run for the device
};

// Two descriptions denote the same device exactly when their Keys are equal byte for byte;
// no other text and neither flag takes part.
inline bool SameDevice(const DEVICE_DESCRIPTION& left, const DEVICE_DESCRIPTION& right) noexcept {
    return left.Key == right.Key;
}

// Whether every text and flag of the two descriptions is equal.
inline bool SameContent(const DEVICE_DESCRIPTION& left, const DEVICE_DESCRIPTION& right) {
    return left.Key == right.Key && left.ObexPath == right.ObexPath &&
           left.SyncPath == right.SyncPath && left.DmPath == right.DmPath &&
           left.SyncClientPath == right.SyncClientPath &&
           left.Service0Path == right.Service0Path &&
           left.SecondObexPath == right.SecondObexPath &&
           left.Service5Path == right.Service5Path &&
           left.Service128Path == right.Service128Path &&
           left.IdentifiedByQuery == right.IdentifiedByQuery && left.Prepared == right.Prepared;
}
