// Snapshot files come from users' machines. Any text is either refused with the loader's own
// error or loaded; a loaded snapshot saves to a text that loads to the same machine, and its
// anonymized form stays loadable.
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "snapshot/Anonymizer.h"
#include "snapshot/SnapshotFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto block = ExactBlock(data, size);
    const std::string text(reinterpret_cast<const char*>(block.get()), size);
    snapshot::Snapshot loaded;
    try {
        loaded = snapshot::FromJson(text);
    } catch (const snapshot::SnapshotError&) {
        return 0;  // any other exception escapes and ends the run
    }
    const std::string saved = snapshot::ToJson(loaded);
    const snapshot::Snapshot again = snapshot::FromJson(saved);
    Check(snapshot::ToJson(again) == saved);

    snapshot::Snapshot anonymized = again;
    snapshot::Anonymize(anonymized);
    const std::string hidden = snapshot::ToJson(anonymized);
    Check(snapshot::ToJson(snapshot::FromJson(hidden)) == hidden);
    return 0;
}
