// The removals of phone interfaces seen by the notification window, counted per phone
// instance (PhoneInstance.h), so that the monitor can tell a phone that stayed plugged from
// one that left, even briefly, and came back with the same paths.
//
// Threads: Mark on the window thread; TakeMarked and Count on the monitor thread. Lock is a
// leaf: nothing else is taken while it is held, and no call out is made under it.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class CRemovalMarks {
public:
    // One more removal of an interface of `instance`. May throw bad_alloc.
    void Mark(const std::string& instance);
    // How many removals of `instance` were seen so far (0 when none).
    unsigned Count(const std::string& instance) const;
    // The instances marked since the last call, each once. May throw bad_alloc; the marks
    // are then kept for the next call.
    std::vector<std::string> TakeMarked();

private:
    mutable std::mutex Lock;
    std::unordered_map<std::string, unsigned> Counts;
    std::unordered_set<std::string> Marked;  // since the last TakeMarked
};
