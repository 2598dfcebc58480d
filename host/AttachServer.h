// The process that hosts the module serves the attach protocol (host/AttachProtocol.h) to
// other tools: `usbmm sim` on Linux, `usbmm daemon` on both builds. Several clients at once,
// each on a thread of its own; a client that leaves frees its stream; a bad request gets an
// error reply and the server goes on.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/Bridge.h"
#include "host/Report.h"
#include "host/Socket.h"
#include "platform/HostInterfaces.h"

class CAttachServer {
public:
    // `media` is initialised and outlives the server; the socket library is started. `log`
    // gets one line per client and per carried connection, on the server's threads.
    CAttachServer(IMediaMM* media, CBridge::LineSink log);
    // Stops.
    ~CAttachServer();
    CAttachServer(const CAttachServer&) = delete;
    CAttachServer& operator=(const CAttachServer&) = delete;

    // Host's thread, once: listens on `address`:`port` (0: a free one) and starts accepting.
    CListener::Outcome Start(const std::string& address, unsigned short port, std::string& error);
    std::string Endpoint() const { return Listener.Endpoint(); }
    unsigned short Port() const { return Listener.Port(); }
    // The host's device events (DeviceArrived, DeviceRemoved, DeviceChanged), as the module's
    // monitor thread reports them: queued for every watching client; never blocks on one.
    void Publish(const Report& report);
    // Host's thread: stops accepting, ends every client and carried stream, joins the
    // threads. Blocks within the module's own limits for closing a stream.
    void Stop();

private:
    struct Client;

    void AcceptLoop();
    void Serve(const std::shared_ptr<Client>& client);  // the client's thread
    void Watch(const std::shared_ptr<Client>& client);  // the client's thread
    // The client's socket is handed to the bridge of the device and service; false with
    // the error reply sent when the device is not listed or lacks the service.
    bool Connect(Client& client, const std::string& device, unsigned service);
    CBridge& BridgeFor(WORD device, unsigned service);
    void Log(const std::string& line);

    IMediaMM* const Media;
    const CBridge::LineSink LogSink;
    std::mutex LogLock;
    CListener Listener;
    std::thread Acceptor;
    std::mutex ClientsLock;
    std::vector<std::shared_ptr<Client>> Clients;  // under ClientsLock
    bool Stopping = false;                         // under ClientsLock
    unsigned Accepted = 0;                         // accept thread
    std::mutex BridgesLock;
    // One bridge per device and service, made at the first connect to it.
    std::map<std::pair<WORD, unsigned>, std::unique_ptr<CBridge>> Bridges;  // under BridgesLock
};
