// The reader of one open of a USB connection, as the reader pool serves it: the removal
// registration, overlapped reads into the frame parser, and the loss. It holds the connection
// and its own reference to the open (the file and the stop and removal events) from its start
// to its end, and cancels and drains its own requests before it lets them go. Each turn runs
// on whichever pool thread the pool picked, one at a time; a read issued in one turn is
// collected (or cancelled) in a later one, maybe on another thread.
#pragma once

#include <memory>

#include "streams/ConnectionImpl.h"

class CConnectionImpl::CReader final : public CPoolMember {
public:
    // Owner's thread, before the reader joins the pool. Throws E_OUTOFMEMORY.
    CReader(CConnectionImpl& connection, std::shared_ptr<CLink> link,
            const DEVICE_DESCRIPTION& description, DWORD service, bool incomingMode);

    void Waits(CWaits& waits) noexcept override;
    bool Serve(CReaderTurn& turn) noexcept override;
    // Lets the requests, the open and the framing go, tells the closing threads, leaves the
    // hold on the connection and frees the reader.
    void Left() noexcept override;

private:
    // One turn; false when the reader is done.
    bool Turn(CReaderTurn& turn);
    // Hands the driver the open's removal event; a registration the driver holds pending is
    // kept in the link and watched with the other waits.
    void RegisterRemoval(CReaderTurn& turn);
    // What the open's stop and removal events say now, a completed registration collected
    // on the way.
    enum class End { None, Stop, Removed };
    End OpenEnded();
    // Cancels and drains the read in flight, and lets its file go.
    void DropRead() noexcept;
    // The phone is gone or its file failed: once the host may be called, the loss.
    bool Lose(CReaderTurn& turn);
    void Retry() noexcept;

    CConnectionImpl& Connection;
    std::shared_ptr<CLink> Link;
    // Copies of what the loss is reported with, since the owner may empty the description.
    DEVICE_DESCRIPTION Description;
    DWORD Service;
    bool FirstData;
    // The request block and its buffer outlive the read: a read still pending when the
    // reader ends is cancelled and drained in its last turn.
    COverlappedRequest Request;
    std::shared_ptr<CFile> ReadFile;        // the read's own hold on the file while it runs
    CIssuedRequests* ReadIssuer = nullptr;  // the pool thread that issued the read in flight
    bool Registered = false;  // the first turn ran
    bool Held = false;        // a read collected and not yet delivered
    bool LossDue = false;     // the loss decided and not yet reported
    bool Timed = false;       // the next turn at RetryAt
    DWORD RetryAt = 0;
};
