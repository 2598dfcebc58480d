#include "devices/ArrivalMarks.h"

#include <algorithm>

#include "devices/PhoneInstance.h"

void CArrivalMarks::Mark(const std::string& path, const GUID* interfaceClass) noexcept {
    std::lock_guard<std::mutex> lock(Lock);
    if (path.empty() || interfaceClass == nullptr) {
        Incomplete = true;
        return;
    }
    try {
        Arrived.push_back({path, interfaceClass});
    } catch (...) {
        Incomplete = true;
    }
}

void CArrivalMarks::Forget(const std::string& path) noexcept {
    try {
        const std::string upper = UpperCased(path);
        std::lock_guard<std::mutex> lock(Lock);
        Arrived.erase(std::remove_if(Arrived.begin(), Arrived.end(),
                                     [&](const ARRIVED_INTERFACE& arrival) {
                                         return UpperCased(arrival.Path) == upper;
                                     }),
                      Arrived.end());
    } catch (...) {
        std::lock_guard<std::mutex> lock(Lock);
        Incomplete = true;
    }
}

bool CArrivalMarks::Take(std::vector<ARRIVED_INTERFACE>& arrived) noexcept {
    arrived.clear();
    std::lock_guard<std::mutex> lock(Lock);
    arrived.swap(Arrived);
    const bool complete = !Incomplete;
    Incomplete = false;
    return complete;
}
