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

// Opens the ask's file (unless it goes through another's) and sends its request; true when
// it is under way or answered at once.
bool Send(DRIVER_ASK& ask) {
    HANDLE file = ask.Through;
    if (file == nullptr) {
        ask.File = OpenInterface(ask.Path);
        if (!ask.File) return false;
        file = ask.File.get();
    }
    try {
        ask.Request = std::make_unique<COverlappedRequest>(ask.OutputSize);
    } catch (...) {
        return false;  // left NotOpened: the caller asks again later
    }
    if (ask.Request->BufferSize() > 0) {
        std::memset(ask.Request->Buffer(), 0, ask.Request->BufferSize());
    }
    const void* input = ask.Input.empty() ? nullptr : ask.Input.data();
    if (!ask.Request->Control(file, ask.Code, input, static_cast<DWORD>(ask.Input.size()),
                              ask.OutputSize)) {
        ask.What = Result::Failed;
        return false;
    }
    return true;
}

}  // namespace

bool RunRound(std::vector<DRIVER_ASK>& asks, HANDLE stop, HANDLE refresh, HANDLE urgent,
              const AnsweredInRound& answered) {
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
    for (std::size_t i = 0; i < asks.size(); ++i) started[i] = Send(asks[i]);
    const DWORD begin = GetTickCount();
    std::vector<DWORD> sent(asks.size(), begin);
    for (std::size_t i = 0; i < asks.size(); ++i) {
        if (!started[i]) continue;
        const DWORD spent = GetTickCount() - sent[i];
        const DWORD left = spent < DriverRequestLimit ? DriverRequestLimit - spent : 0;
        if ((!cuttable && urgent == nullptr) || !asks[i].Request->Pending()) {
            asks[i].What = ResultOf(asks[i].Request->Wait(left, stop));
        } else {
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
        if (asks[i].What != Result::Completed || !answered) continue;
        const std::size_t before = asks.size();
        answered(i, asks);
        for (std::size_t j = before; j < asks.size(); ++j) {
            started.push_back(Send(asks[j]));
            sent.push_back(GetTickCount());
        }
    }
    return false;
}
