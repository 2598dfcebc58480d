#include "devices/DriverRound.h"

#include <algorithm>
#include <cstring>

#include "devices/DriverRequest.h"

namespace {

using Outcome = COverlappedRequest::Outcome;
using Result = DRIVER_ASK::Result;

Result ResultOf(Outcome outcome) {
    switch (outcome) {
    case Outcome::Completed:
        return Result::Completed;
    case Outcome::TimedOut:
        return Result::TimedOut;
    case Outcome::Interrupted:
        return Result::Interrupted;
    default:
        return Result::Failed;
    }
}

bool Set(HANDLE event) {
    return event != nullptr && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

bool MayCut(const DRIVER_ASK& ask, DWORD now) {
    return !ask.CutSince || now - *ask.CutSince < DriverRequestLimit;
}

void CountCut(DRIVER_ASK& ask, DWORD begin) {
    ask.What = Result::Cut;
    if (!ask.CutSince) ask.CutSince = begin;
}

// Ends the round at `from`: the requests still pending are cancelled, all before any is
// drained (the drain costs one cancellation, not one each) and left Cut; those that answered
// meanwhile keep their answers.
void Cut(std::vector<DRIVER_ASK>& asks, const std::vector<bool>& started, std::size_t from,
         HANDLE stop, DWORD begin) {
    std::vector<bool> cut(asks.size(), false);
    for (std::size_t i = from; i < asks.size(); ++i) {
        if (!started[i] || !asks[i].Request->Pending()) continue;
        asks[i].Request->CancelNoWait();
        cut[i] = true;
    }
    for (std::size_t i = from; i < asks.size(); ++i) {
        if (!started[i]) continue;
        if (cut[i]) {
            asks[i].Request->Cancel();
            CountCut(asks[i], begin);
        } else {
            asks[i].What = ResultOf(asks[i].Request->Wait(0, stop));
        }
    }
}

}  // namespace

bool RunRound(std::vector<DRIVER_ASK>& asks, HANDLE stop, HANDLE refresh, HANDLE urgent) {
    if (asks.empty()) return false;
    // A round holding a request that may not be cut again runs to its end, unless `urgent`.
    const DWORD now = GetTickCount();
    const bool cuttable =
        refresh != nullptr && std::all_of(asks.begin(), asks.end(), [now](const DRIVER_ASK& ask) {
            return MayCut(ask, now);
        });
    if ((cuttable && Set(refresh)) || Set(urgent)) {
        for (DRIVER_ASK& ask : asks) CountCut(ask, now);
        return true;
    }
    std::vector<bool> started(asks.size(), false);
    for (std::size_t i = 0; i < asks.size(); ++i) {
        DRIVER_ASK& ask = asks[i];
        ask.File = OpenInterface(ask.Path);
        if (!ask.File) continue;
        try {
            ask.Request = std::make_unique<COverlappedRequest>(ask.OutputSize);
        } catch (...) {
            continue;  // left NotOpened: the caller asks again later
        }
        if (ask.Request->BufferSize() > 0) {
            std::memset(ask.Request->Buffer(), 0, ask.Request->BufferSize());
        }
        const void* input = ask.Input.empty() ? nullptr : ask.Input.data();
        if (!ask.Request->Control(ask.File.get(), ask.Code, input,
                                  static_cast<DWORD>(ask.Input.size()), ask.OutputSize)) {
            ask.What = Result::Failed;
            continue;
        }
        started[i] = true;
    }
    const DWORD begin = GetTickCount();
    for (std::size_t i = 0; i < asks.size(); ++i) {
        if (!started[i]) continue;
        const DWORD spent = GetTickCount() - begin;
        const DWORD left = spent < DriverRequestLimit ? DriverRequestLimit - spent : 0;
        if ((!cuttable && urgent == nullptr) || !asks[i].Request->Pending()) {
            asks[i].What = ResultOf(asks[i].Request->Wait(left, stop));
            continue;
        }
        HANDLE waits[4] = {asks[i].Request->Event(), stop};
        DWORD count = 2;
        if (cuttable) waits[count++] = refresh;
        if (urgent != nullptr) waits[count++] = urgent;
        const DWORD woke = WaitForMultipleObjects(count, waits, FALSE, left);
        if (woke >= WAIT_OBJECT_0 + 2 && woke < WAIT_OBJECT_0 + count) {
            Cut(asks, started, i, stop, begin);
            return true;
        }
        // Answered, stopped, or at the limit: the request tells which.
        asks[i].What = ResultOf(asks[i].Request->Wait(0, stop));
    }
    return false;
}
