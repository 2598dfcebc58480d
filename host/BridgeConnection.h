// One client of a bridge, as its threads share it: the connection's thread (the client's
// bytes to the stream), the writer thread (the stream's queued frames to the client), the
// stream's reader thread (the frames into the ring, or to the client at once while nothing is
// queued), and the bridge's accept thread and Stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/FrameRing.h"
#include "host/Socket.h"
#include "platform/HostInterfaces.h"

struct BridgeConnection {
    using Clock = std::chrono::steady_clock;
    // The ring's size: frames beyond it hold the stream's reader thread back until the
    // client reads.
    static constexpr std::size_t OutgoingLimit = 1 << 20;

    BridgeConnection(const void* bridge, unsigned lingerMs) : Bridge(bridge), LingerMs(lingerMs) {}

    const void* const Bridge;  // the bridge that accepted it, for its group
    const unsigned LingerMs;
    unsigned Number = 0;              // set by the group before the thread starts
    std::atomic<DWORD> Device{0};     // chosen by the connection's thread
    CSocket Socket;                   // closed under Lock; its calls may block outside it
    std::thread Thread;
    std::atomic<bool> Done{false};    // the thread is through: the accept thread joins it

    // A frame that finds the writer asleep with nothing queued goes to the client from the
    // reader's thread, without waiting; the next one goes to the writer unless this much
    // passed since that write ended (frames in bulk come far closer together than a
    // question and its answer, and are written by the writer while the reader reads on).
    static constexpr std::chrono::microseconds DirectGap{30};

    // The frames not yet written to the client.
    CFrameRing Outgoing{OutgoingLimit};
    // When the writer last took frames, or the reader wrote one: one clock read per batch,
    // for the linger.
    std::atomic<Clock::rep> LastBatch{0};
    Clock::time_point LastDirect{};  // the reader's: when its last write without waiting ended

    std::mutex Lock;
    std::condition_variable Changed;
    // Under Lock.
    bool Lost = false;        // the stream reported ConnectionLost
    bool ClientGone = false;  // a write to the client failed
    bool Stopping = false;    // the bridge stops
    bool Finished = false;    // the stream is closed: no frame comes any more
    bool Written = false;     // the writer thread has ended
    bool HalfClosed = false;  // the client ended its sending
    bool EndedFirst = false;  // ... before the bridge began to stop
    bool Yield = false;       // a new client waits for the interface
    // Set by the accept thread before this connection's thread starts: the connections of
    // its bridge accepted before it that were still running, which may hold the interface.
    std::vector<std::weak_ptr<BridgeConnection>> Earlier;
    // The open stream, for Stop to close. Under StreamLock, which is held across that Close
    // and never taken under Lock: the stream's counts are not for two threads at once, so
    // Stop never takes a reference of its own.
    std::mutex StreamLock;
    IDataStreamMM* Stream = nullptr;

    // The stream's reader thread: a frame for the client, written at once when the writer
    // sleeps with nothing queued and the socket takes it without waiting (what it does not
    // take is queued), else queued; dropped once the client has gone, the bridge stops or
    // the stream closes. Waits only while the ring is full.
    void Queue(DWORD length, const BYTE* bytes);
    // Any thread: the stream is lost; the writer writes what queued, then resets the client.
    void Lose();
    // The thread that stops the bridge; takes Lock: frames are dropped from now on and the
    // socket is shut down.
    void Stop();
    // The writer thread: writes what queued, all of it at once, until the stream is closed
    // or lost and nothing is left; a loss then resets the client's connection.
    void WriteFrames();
    // The connection's thread, half-closed: waits while the phone's answers still come,
    // until no frame came for the linger time or the connection must end otherwise.
    void Linger();
};
