// usbmm bridge DEVICE SERVICE [--listen ADDR] [--port N]: TCP connections carried to one
// service of one device. Each accepted connection opens a stream; the socket's bytes go out
// through Send and every frame received goes to the socket, frames that queued up while the
// client was slow in one write. A client that ends its sending (a half-close) still gets
// what the phone answers, until it closes, the stream ends, or no frame came for the
// linger time; then the stream closes and the socket is closed in order. The socket is
// reset when the stream reports ConnectionLost.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/Socket.h"
#include "platform/HostInterfaces.h"

class CBridge {
public:
    // Progress lines; called on any of the bridge's and the module's threads, one at a time.
    using LineSink = std::function<void(const std::string& line)>;
    // How long a half-closed connection waits for the phone's next frame (real time).
    static constexpr unsigned DefaultLingerMs = 1000;

    // `media` is initialised and outlives the bridge; the socket library is started.
    // `device` 0: each connection takes the first listed device that offers the service.
    CBridge(IMediaMM* media, DWORD device, DWORD service, LineSink sink,
            unsigned lingerMs = DefaultLingerMs);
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
    struct Connection;

    void AcceptLoop();                                         // the accept thread
    void Pump(const std::shared_ptr<Connection>& connection);  // one thread per connection
    // The device a new connection opens: the given one, or the first listed with the
    // service that carries streams (status 0; 0 for none). A connection's thread.
    DWORD ChooseDevice() const;
    // Waits, at most the linger time, until every connection accepted before `connection`
    // that was still running has closed its stream; false when there was none or one did
    // not. A connection's thread; takes each earlier connection's Lock.
    bool EarlierFinished(const Connection& connection) const;
    void Line(const std::string& line);
    void JoinFinished();  // accept thread

    IMediaMM* const Media;
    const DWORD Device;
    const DWORD Service;
    const LineSink Sink;
    const unsigned LingerMs;
    std::mutex SinkLock;
    CListener Listener;
    std::atomic<bool> Stopping{false};
    std::thread Acceptor;
    std::mutex ConnectionsLock;
    std::vector<std::shared_ptr<Connection>> Connections;  // under ConnectionsLock
    std::mutex CarryLock;  // one Carry at a time
    unsigned Accepted = 0;  // under CarryLock
};

struct BridgeRequest {
    DWORD Device = 0;
    DWORD Service = 0;
    std::string Address = "127.0.0.1";
    unsigned short Port = 0;
    unsigned Seconds = 0;  // 0: until Ctrl-C
};

// The message and exit code for a listener that did not start on `address`:`port`; stderr.
int ReportListenFailure(CListener::Outcome outcome, const std::string& address,
                        unsigned short port, const std::string& error);

// Takes over the caller's reference to `media`: initialises it, waits for the first scan,
// checks that the device is listed with the service, bridges until the time is up or
// Ctrl-C, and uninitialises. Host's main thread; blocks. An ExitCode: ExitNoDevice,
// ExitNoService, ExitUsage (not an address), ExitListen (busy port, refused address) for
// those errors, with the reason on stderr.
int RunBridge(IMediaMM* media, const BridgeRequest& request);
