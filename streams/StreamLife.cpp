#include "streams/StreamLife.h"

bool CStreamLife::TryHold(ULONG* count) noexcept {
    std::uint32_t old = Word.load();
    do {
        if ((old & TornBit) != 0) {
            if (count != nullptr) *count = 0;
            return false;
        }
    } while (!Word.compare_exchange_weak(old, old + WantedUnit));
    if (count != nullptr) *count = ((old & WantedMask) + WantedUnit) / WantedUnit;
    return true;
}

ULONG CStreamLife::Leave() noexcept {
    std::uint32_t old = Word.load();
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
            const std::uint32_t left = old - WantedUnit;
            if (left == TornBit) Owner.Free();
            return (left & TornBit) != 0 ? 0 : (left & WantedMask) / WantedUnit;
        }
    }
}

void CStreamLife::Abandon() noexcept {
    std::uint32_t expected = 0;
    if (!Word.compare_exchange_strong(expected, TornBit | WantedUnit)) return;
    Owner.Teardown();
    LeaveUnit(WantedUnit);
}

void CStreamLife::LeaveThread() noexcept {
    LeaveUnit(ThreadUnit);
}

void CStreamLife::LeaveUnit(std::uint32_t unit) noexcept {
    if (Word.fetch_sub(unit) - unit == TornBit) Owner.Free();
}
