// A TCP bridge: connections carried to one service of one device. Each accepted connection
// opens a stream; the socket's bytes go out through Send and every frame received goes to
// the socket: at once from the stream's reader thread when nothing waits and the socket takes
// it, else through the connection's writer thread, frames that queued up while the client was
// slow in one write. A client that
// ends its sending (a half-close) still gets what the phone answers, until it closes, the
// stream ends, or no frame came for the linger time; then the stream closes and the socket
// is closed in order. The socket is reset when the stream reports ConnectionLost.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/Socket.h"
#include "platform/HostInterfaces.h"

// What became of one connection, in the fields a program reads and the line people read.
struct BridgeEvent {
    enum class Outcome {
        Opened,        // the stream is open
        OpenFailed,    // OpenStream or Advise failed: the client is closed at once
        SendFailed,    // the phone took no more bytes
        ClosedByClient,
        Stopped,       // the bridge stopped while the client was connected
        Lost,          // the stream reported ConnectionLost: the client's socket is reset
    };
    Outcome What = Outcome::Opened;
    unsigned short Port = 0;  // the bridge's
    DWORD Service = 0;
    unsigned Connection = 0;  // numbered from 1 across the bridges of one group
    DWORD Device = 0;         // 0: none was chosen
    HRESULT Result = S_OK;    // the failed call's, for OpenFailed and SendFailed
    std::string Text;         // "connection 1: stream open to device 0x3001 service 1"
};
// "opened", "open-failed", ...: the outcome's name in JSON.
const char* OutcomeName(BridgeEvent::Outcome outcome);
// The event's fields: port, service, connection, outcome, device ("0x3001", or null for
// none), result (the failed call's, or null) and the line.
nlohmann::json BridgeEventJson(const BridgeEvent& event);

struct BridgeConnection;

// The bridges of one process that may share a phone's interfaces: they number their
// connections together, and a connection whose open is refused because the interface is
// taken asks the lingering connections of every bridge in the group to give way, as those
// of its own bridge do. Any thread.
class CBridgeGroup {
public:
    // Numbers the connection and keeps it in view while it lives.
    void Add(const std::shared_ptr<BridgeConnection>& connection);
    // The connections of other bridges than `connection`'s, on its device, accepted before
    // it and still running.
    std::vector<std::shared_ptr<BridgeConnection>> Others(const BridgeConnection& connection);

private:
    std::mutex Lock;
    unsigned Numbered = 0;                                  // under Lock
    std::vector<std::weak_ptr<BridgeConnection>> Members;  // under Lock
};

class CBridge {
public:
    // Each connection's events; called on any of the bridge's and the module's threads, one
    // at a time.
    using EventSink = std::function<void(const BridgeEvent& event)>;
    // How long a half-closed connection waits for the phone's next frame (real time).
    static constexpr unsigned DefaultLingerMs = 1000;

    // `media` is initialised and outlives the bridge; the socket library is started.
    // `device` 0: each connection takes the first listed device that offers the service.
    // `group`: shared with the bridges that may use the same phone (none: one of its own).
    CBridge(IMediaMM* media, DWORD device, DWORD service, EventSink sink,
            unsigned lingerMs = DefaultLingerMs, std::shared_ptr<CBridgeGroup> group = nullptr);
    // Stops.
    ~CBridge();
    CBridge(const CBridge&) = delete;
    CBridge& operator=(const CBridge&) = delete;

    // Host's thread, once: listens on `address`:`port` (0: the system picks one) and starts
    // accepting.
    CListener::Outcome Start(const std::string& address, unsigned short port, std::string& error);
    CListener::Outcome Start(unsigned short port, std::string& error) {
        return Start("127.0.0.1", port, error);
    }
    unsigned short Port() const { return Listener.Port(); }
    // "127.0.0.1:6500", "[::1]:6500".
    std::string Endpoint() const { return Listener.Endpoint(); }
    // Host's thread: stops accepting, shuts every connection's socket down and closes its
    // stream (which ends a Send that waits for the driver), and joins the bridge's threads.
    // Blocks until they end, within the module's own limits for closing a stream.
    void Stop();
    // Carries an already connected socket as one of the bridge's connections, as if it had
    // been accepted. Any thread (the accept thread, or an attach server's client thread);
    // may wait, at most the linger time, for earlier connections to yield the interface.
    void Carry(CSocket accepted);

private:
    class CSession;  // one connection's thread

    void AcceptLoop();  // the accept thread
    // The connection's own thread: its whole life, in steps (host/BridgeSession.cpp).
    void Serve(const std::shared_ptr<BridgeConnection>& connection);
    // Under CarryLock: the connections of this bridge that were still running are asked
    // to give way to `connection`; those already half-closed are waited for, the others
    // are left for `connection` to wait for if its open is refused.
    void YieldTo(BridgeConnection& connection);
    void JoinFinished();  // under CarryLock, or the accept thread
    // Any thread: the event, with the bridge's port and service, to the sink.
    void Emit(BridgeEvent event);

    IMediaMM* const Media;
    const DWORD Device;
    const DWORD Service;
    const EventSink Sink;
    const unsigned LingerMs;
    const std::shared_ptr<CBridgeGroup> Group;
    std::mutex SinkLock;
    CListener Listener;
    std::atomic<bool> Stopping{false};
    std::thread Acceptor;
    std::mutex ConnectionsLock;
    std::vector<std::shared_ptr<BridgeConnection>> Connections;  // under ConnectionsLock
    std::mutex CarryLock;  // one Carry at a time
};
