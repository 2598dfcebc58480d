// The removals of phone interfaces seen by the device monitor, counted per phone instance
// (PhoneInstance.h) and kept with the removed paths, so that discovery can tell a phone that
// stayed plugged from one that left, even briefly, and came back with the same paths, and
// a phone that lost one interface from one that left.
//
// Threads: Mark on the window thread; TakeMarked, Count and Signal on the monitor thread.
// Lock is a leaf: nothing else is taken while it is held, and no call out is made under it.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>


class CRemovalMarks {
public:
    // One more removal of the interface at `path` (any case) of `instance`. May throw
    // bad_alloc.
    void Mark(const std::string& instance, const std::string& path);
    // How many removals of `instance` were seen so far (0 when none).
    unsigned Count(const std::string& instance) const;
    // Per instance marked since the last call, its removed paths upper-cased. May throw
    // bad_alloc; the marks are then kept for the next call.
    std::map<std::string, std::set<std::string>> TakeMarked();

private:
    mutable std::mutex Lock;
    std::unordered_map<std::string, unsigned> Counts;
    std::map<std::string, std::set<std::string>> Removed;  // since the last TakeMarked
};
