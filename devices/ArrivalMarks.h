// The interface arrivals the device monitor heard since discovery's last pass, each with the
// path and class its broadcast carries, so that a pass brought by arrivals can probe those
// interfaces before it reads the interface sets (under Wine a reading right after a device
// change costs milliseconds). What a mark says is only a hint: the pass still ends on one
// reading, which is what the picture keeps.
//
// Threads: Mark and Forget on the window thread; Take on the monitor thread. Lock is a leaf:
// nothing else is taken while it is held, and no call out is made under it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/win32.h"

struct ARRIVED_INTERFACE {
    std::string Path;             // as the broadcast spelled it
    const GUID* Class = nullptr;  // one of the driver's interface classes
};

class CArrivalMarks {
public:
    // The interface at `path` arrived; `interfaceClass` is one of the driver's classes, or
    // null when the broadcast named another or none. A mark that cannot be kept (no class,
    // no path, no memory) makes the next Take incomplete instead.
    void Mark(const std::string& path, const GUID* interfaceClass) noexcept;
    // The interface at `path` (any case) left: an arrival of it not taken yet is dropped, as
    // a pass must not take it for present.
    void Forget(const std::string& path) noexcept;
    // Moves the arrivals marked since the last call into `arrived`, in the order they came;
    // false when some were not kept, so that only a reading tells what arrived.
    bool Take(std::vector<ARRIVED_INTERFACE>& arrived) noexcept;

private:
    std::mutex Lock;
    std::vector<ARRIVED_INTERFACE> Arrived;  // since the last Take
    bool Incomplete = false;
};
