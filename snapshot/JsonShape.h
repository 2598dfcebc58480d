// The shape check that a snapshot text passes before it is parsed into a document: files
// come from users' machines, so depth, size and repeated keys are bounded first, in one
// streaming pass that keeps no document.
#pragma once

#include <cstddef>
#include <string>

namespace snapshot {

// Deepest nesting of lists and objects, and most values (texts, numbers, lists, objects,
// ...) a snapshot text may hold; a valid snapshot needs 5 levels and stays far below the
// count.
inline constexpr std::size_t MaxDepth = 16;
inline constexpr std::size_t MaxValues = 2'000'000;

// Throws SnapshotError naming the place ("Interfaces[0].Path: given twice") when the text is
// not JSON (with the byte where it fails, a number beyond the double range as well), nests
// deeper than MaxDepth, holds more than MaxValues values, or repeats a key in an object.
void CheckJsonShape(const std::string& text);

}  // namespace snapshot
