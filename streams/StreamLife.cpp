#include "streams/StreamLife.h"

bool CStreamLife::TryHold(ULONG* count) noexcept {
    std::uint64_t old = Word.load();
    do {
        if ((old & TornBit) != 0) {
            if (count != nullptr) *count = 0;
            return false;
        }
    } while (!Word.compare_exchange_weak(old, old + WantedUnit));
    if (count != nullptr) *count = Reported(((old & WantedMask) + WantedUnit) / WantedUnit);
    return true;
}

ULONG CStreamLife::Leave() noexcept {
    std::uint64_t old = Word.load();
    for (;;) {
        // A party letting go of what it never held changes nothing.
        if ((old & WantedMask) == 0) return 0;
        if ((old & WantedMask) == WantedUnit && (old & TornBit) == 0) {
            // The last one: it keeps its unit as the teardown's own hold.
            if (!Word.compare_exchange_weak(old, old | TornBit)) continue;
            Owner.Teardown();
            LeaveUnit(WantedUnit);
            return 0;
        }
        if (Word.compare_exchange_weak(old, old - WantedUnit)) {
            const std::uint64_t left = old - WantedUnit;
            if (left == TornBit) Owner.Free();
            return (left & TornBit) != 0 ? 0 : Reported((left & WantedMask) / WantedUnit);
        }
    }
}

void CStreamLife::Abandon() noexcept {
    std::uint64_t expected = 0;
    if (!Word.compare_exchange_strong(expected, TornBit | WantedUnit)) return;
    Owner.Teardown();
    LeaveUnit(WantedUnit);
}

void CStreamLife::LeaveThread() noexcept {
    LeaveUnit(ThreadUnit);
}

void CStreamLife::LeaveUnit(std::uint64_t unit) noexcept {
    if (Word.fetch_sub(unit) - unit == TornBit) Owner.Free();
}

ULONG CStreamLife::Reported(std::uint64_t wanted) noexcept {
    constexpr std::uint64_t largest = static_cast<ULONG>(~ULONG{0});
    return static_cast<ULONG>(wanted < largest ? wanted : largest);
}
