// A snapshot as a JSON text (format version FormatVersion) and as a file.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "snapshot/Snapshot.h"

namespace snapshot {

// Why a text is not a snapshot; what() names the place, as in
// "Interfaces[2].ServiceName.Bytes: more than 510 bytes".
class SnapshotError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Longest text (ids, paths, locations, names) and longest list a snapshot may hold.
inline constexpr std::size_t MaxText = 1024;
inline constexpr std::size_t MaxEntries = 4096;
inline constexpr std::size_t MaxHardwareIds = 64;
// Longest registry key name (a configuration's), and largest file read.
inline constexpr std::size_t MaxKeyName = 255;
inline constexpr std::size_t MaxFileSize = std::size_t{64} << 20;

// Texts are written as they are; a byte sequence that is not UTF-8 (a text in another code
// page) is written with replacement characters.
std::string ToJson(const Snapshot& snapshot);
// Throws SnapshotError for anything but a complete snapshot of this format version: also for
// a field the format does not have, a key given twice, nesting or sizes beyond the limits.
Snapshot FromJson(const std::string& text);

// Throw SnapshotError naming the file when it cannot be read or written, or is not a snapshot.
// Only a regular file is read, and at most MaxFileSize bytes of it.
void SaveSnapshot(const Snapshot& snapshot, const std::string& file);
Snapshot LoadSnapshot(const std::string& file);

}  // namespace snapshot
