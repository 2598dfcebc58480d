#include "devices/RemovalMarks.h"

#include "devices/PhoneInstance.h"

void CRemovalMarks::Mark(const std::string& instance, const std::string& path) {
    std::string upper = UpperCased(path);
    std::lock_guard<std::mutex> lock(Lock);
    unsigned& count = Counts[instance];
    Removed[instance].insert(std::move(upper));
    ++count;
}

unsigned CRemovalMarks::Count(const std::string& instance) const {
    std::lock_guard<std::mutex> lock(Lock);
    const auto found = Counts.find(instance);
    return found == Counts.end() ? 0 : found->second;
}

std::map<std::string, std::set<std::string>> CRemovalMarks::TakeMarked() {
    std::lock_guard<std::mutex> lock(Lock);
    std::map<std::string, std::set<std::string>> taken;
    taken.swap(Removed);
    return taken;
}
