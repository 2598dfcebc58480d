#include "devices/RemovalMarks.h"


void CRemovalMarks::Mark(const std::string& instance) {
    std::lock_guard<std::mutex> lock(Lock);
    unsigned& count = Counts[instance];
    Marked.insert(instance);
    ++count;
}

unsigned CRemovalMarks::Count(const std::string& instance) const {
    std::lock_guard<std::mutex> lock(Lock);
    const auto found = Counts.find(instance);
    return found == Counts.end() ? 0 : found->second;
}

std::vector<std::string> CRemovalMarks::TakeMarked() {
    std::lock_guard<std::mutex> lock(Lock);
    std::vector<std::string> taken(Marked.begin(), Marked.end());
    Marked.clear();
    return taken;
}
