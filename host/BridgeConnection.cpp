/*
 * Carries a stream's frames to one client along two paths: Queue writes to the socket itself when
 * the writer is idle, and otherwise fills the ring that WriteFrames empties. Lose ends the ring
 * but lets queued frames out first, while Stop drops them. The flags under Lock, signalled through
 * Changed, tie these to Linger's wait.
 */
#include "host/BridgeConnection.h"

#include <algorithm>

void BridgeConnection::Queue(DWORD length, const BYTE* bytes) {
    std::size_t written = 0;
    if (Outgoing.Idle()) {
        const Clock::time_point now = Clock::now();
        if (now - LastDirect >= DirectGap) {
            LastBatch = now.time_since_epoch().count();
            // A client that has gone fails the writer's write of the frame, which ends it.
            const long taken = Socket.SendNow(bytes, length);
            if (taken > 0) written = static_cast<std::size_t>(taken);
            LastDirect = Clock::now();
        }
    }
    // The unsent tail goes into the ring, where later frames queue behind it, so the order holds:
    // 100 bytes with 60 taken leave 40.
    if (written < length) (void)Outgoing.Put(bytes + written, length - written);
}

void BridgeConnection::Lose() {
    {
        std::lock_guard<std::mutex> lock(Lock);
        Lost = true;
        Changed.notify_all();
    }
    Outgoing.End();
}

void BridgeConnection::Stop() {
    std::lock_guard<std::mutex> lock(Lock);
    EndedFirst = Socket.PeerEnded();
    Stopping = true;
    Changed.notify_all();
    Outgoing.Drop();
    Socket.Shutdown();
}

void BridgeConnection::WriteFrames() {
    bool gone = false;
    for (;;) {
        const CFrameRing::Run run = Outgoing.Take();
        if (run.Length == 0) break;
        LastBatch = Clock::now().time_since_epoch().count();
        // A client that has gone loses the frame; its close ends the stream.
        if (!gone && !Socket.SendAll(run.Bytes, run.Length)) {
            gone = true;
            Outgoing.Drop();
            std::lock_guard<std::mutex> lock(Lock);
            ClientGone = true;
            Changed.notify_all();
        }
        Outgoing.Release(run.Length);
    }
    std::lock_guard<std::mutex> lock(Lock);
    // The reset comes before Written is set, because Finish waits for Written and then lets the
    // socket be closed.
    if (Lost) Socket.Abort();
    Written = true;
    Changed.notify_all();
}

void BridgeConnection::Linger() {
    std::unique_lock<std::mutex> lock(Lock);
    HalfClosed = true;
    const Clock::time_point since = Clock::now();
    const auto ended = [&] { return Lost || ClientGone || Stopping || Yield; };
    const auto deadline = [&] {
        const Clock::time_point batch{Clock::duration(LastBatch.load())};
        // With a linger of 500 ms, a half-close at 1000 ms and a last batch at 1300 ms, the
        // deadline is 1800 ms; an older batch leaves it at 1500 ms.
        return std::max(since, batch) + std::chrono::milliseconds(LingerMs);
    };
    // A frame that came meanwhile moves the deadline on.
    while (!Changed.wait_until(lock, deadline(), ended) && Clock::now() < deadline()) {
    }
}
