#include "devices/DriverRound.h"

#include <cstring>

#include "devices/DriverRequest.h"

namespace {

using Outcome = COverlappedRequest::Outcome;

DRIVER_ASK::Result ResultOf(Outcome outcome) {
    switch (outcome) {
    case Outcome::Completed:
        return DRIVER_ASK::Result::Completed;
    case Outcome::TimedOut:
        return DRIVER_ASK::Result::TimedOut;
    case Outcome::Interrupted:
        return DRIVER_ASK::Result::Interrupted;
    default:
        return DRIVER_ASK::Result::Failed;
    }
}

}  // namespace

void RunRound(std::vector<DRIVER_ASK>& asks, HANDLE interrupt) {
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
            ask.What = DRIVER_ASK::Result::Failed;
            continue;
        }
        started[i] = true;
    }
    const DWORD begin = GetTickCount();
    for (std::size_t i = 0; i < asks.size(); ++i) {
        if (!started[i]) continue;
        const DWORD spent = GetTickCount() - begin;
        const DWORD left = spent < DriverRequestLimit ? DriverRequestLimit - spent : 0;
        asks[i].What = ResultOf(asks[i].Request->Wait(left, interrupt));
    }
}
