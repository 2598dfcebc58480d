#include "host/Bridge.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <vector>

#include "host/ExitCodes.h"
#include "host/StartFailure.h"
#include "host/HostObject.h"
#include "host/Interrupt.h"
#include "host/ListCommand.h"
#include "host/Monitor.h"
#include "host/OpenCommand.h"
#include "module/Results.h"

namespace {

using Clock = std::chrono::steady_clock;

// Frames waiting for a slow client beyond this hold the stream's reader thread back.
constexpr std::size_t OutgoingLimit = 1 << 20;

}  // namespace

// One accepted client. Its thread carries socket bytes to the stream; its writer thread
// carries the stream's frames to the socket.
struct CBridge::Connection {
    unsigned Number = 0;
    CSocket Socket;  // closed under Lock; its calls may block outside it
    std::thread Thread;
    std::atomic<bool> Done{false};

    std::mutex Lock;
    std::condition_variable Changed;
    // Under Lock.
    std::vector<BYTE> Outgoing;          // frames not yet written to the client
    Clock::time_point LastFrame;
    bool Lost = false;                   // the stream reported ConnectionLost
    bool ClientGone = false;             // a write to the client failed
    bool Stopping = false;               // the bridge stops
    bool Closing = false;                // the stream is being closed: frames are dropped
    bool Finished = false;               // the stream is closed: no frame comes any more
    bool Written = false;                // the writer thread has ended
    bool HalfClosed = false;             // the client ended its sending
    bool EndedFirst = false;             // ... before the bridge began to stop
    bool Yield = false;                  // a new client waits for the interface
    // Set by the accept thread before this connection's thread starts: the connections
    // accepted before it that were still running, which may hold the exclusive interface.
    std::vector<std::weak_ptr<Connection>> Earlier;
    // The open stream, for Stop to close. Under StreamLock, which is held across that Close
    // and never taken under Lock: the stream's counts are not for two threads at once, so
    // Stop never takes a reference of its own.
    std::mutex StreamLock;
    IDataStreamMM* Stream = nullptr;

    // The writer thread: writes what queued, all of it at once, until the stream is closed
    // or lost and nothing is left; a loss then resets the client's connection.
    void WriteFrames() {
        std::unique_lock<std::mutex> lock(Lock);
        for (;;) {
            Changed.wait(lock, [&] { return !Outgoing.empty() || Lost || Finished; });
            if (Outgoing.empty()) break;
            std::vector<BYTE> taken;
            taken.swap(Outgoing);
            const bool gone = ClientGone;
            Changed.notify_all();
            lock.unlock();
            const bool written = !gone && Socket.SendAll(taken.data(), taken.size());
            lock.lock();
            if (!written) ClientGone = true;
            Changed.notify_all();
        }
        if (Lost) Socket.Abort();
        Written = true;
        Changed.notify_all();
    }
};

namespace {

// The stream callback of one connection: frames queue for the writer, a loss ends it.
class CBridgeEvents final : public CHostObject<IStreamEventsMM> {
public:
    template <class T>
    explicit CBridgeEvents(std::shared_ptr<T> connection)
        : CHostObject(IID_IStreamEventsMM),
          Queue([connection](DWORD length, const BYTE* bytes) {
              std::unique_lock<std::mutex> lock(connection->Lock);
              connection->Changed.wait(lock, [&] {
                  return connection->Outgoing.size() < OutgoingLimit || connection->ClientGone ||
                         connection->Stopping || connection->Closing;
              });
              if (connection->ClientGone || connection->Stopping || connection->Closing) return;
              connection->Outgoing.insert(connection->Outgoing.end(), bytes, bytes + length);
              connection->LastFrame = Clock::now();
              connection->Changed.notify_all();
          }),
          Lose([connection] {
              std::lock_guard<std::mutex> lock(connection->Lock);
              connection->Lost = true;
              connection->Changed.notify_all();
          }) {}

    // The reader thread. A client that has gone loses the frame; its close ends the stream.
    HRESULT STDMETHODCALLTYPE DataReceived(DWORD length, const BYTE* bytes) override {
        Queue(length, bytes);
        return S_OK;
    }
    // The reader or control thread, or the thread that closes the stream.
    HRESULT STDMETHODCALLTYPE ConnectionLost() override {
        Lose();
        return S_OK;
    }

private:
    ~CBridgeEvents() override = default;

    const std::function<void(DWORD, const BYTE*)> Queue;
    const std::function<void()> Lose;
};

}  // namespace

CBridge::CBridge(IMediaMM* media, DWORD device, DWORD service, LineSink sink, unsigned lingerMs)
    : Media(media), Device(device), Service(service), Sink(std::move(sink)), LingerMs(lingerMs) {}

CBridge::~CBridge() {
    Stop();
}

CListener::Outcome CBridge::Start(const std::string& address, unsigned short port,
                                  std::string& error) {
    const CListener::Outcome outcome = Listener.Listen(address, port, error);
    if (outcome == CListener::Outcome::Listening) Acceptor = std::thread([this] { AcceptLoop(); });
    return outcome;
}

void CBridge::Stop() {
    Stopping = true;
    Listener.Wake();
    if (Acceptor.joinable()) Acceptor.join();
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(ConnectionsLock);
        connections.swap(Connections);
    }
    for (const auto& connection : connections) {
        {
            std::lock_guard<std::mutex> lock(connection->Lock);
            connection->EndedFirst = connection->Socket.PeerEnded();
            connection->Stopping = true;
            connection->Changed.notify_all();
            connection->Socket.Shutdown();
        }
        // A Send that waits for a write the driver never completes ends with the stream.
        std::lock_guard<std::mutex> hold(connection->StreamLock);
        if (connection->Stream != nullptr) connection->Stream->Close();
    }
    for (const auto& connection : connections) {
        if (connection->Thread.joinable()) connection->Thread.join();
    }
}

void CBridge::Line(const std::string& line) {
    std::lock_guard<std::mutex> lock(SinkLock);
    if (Sink) Sink(line);
}

void CBridge::JoinFinished() {
    std::lock_guard<std::mutex> lock(ConnectionsLock);
    for (auto& connection : Connections) {
        if (connection->Done && connection->Thread.joinable()) connection->Thread.join();
    }
    Connections.erase(std::remove_if(Connections.begin(), Connections.end(),
                                     [](const auto& c) { return !c->Thread.joinable(); }),
                      Connections.end());
}

void CBridge::AcceptLoop() {
    // Wakes for each connection, and when Stop wakes the listener.
    while (!Stopping) {
        CSocket accepted = Listener.Accept();
        JoinFinished();
        if (Stopping) break;
        if (!accepted.Valid()) {
            // A connection that failed before it was taken; a short rest if it repeats.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        Carry(std::move(accepted));
    }
}

void CBridge::Carry(CSocket accepted) {
    std::lock_guard<std::mutex> carrying(CarryLock);
    {
        // A client that closed may still hold the exclusive interface while its answers
        // linger; it yields to the new one. One that is still sending yields once it ends
        // (a client that closes and connects again at once may be seen in that order), and
        // the new connection waits for those if the interface is still taken.
        auto connection = std::make_shared<Connection>();
        std::vector<std::shared_ptr<Connection>> lingering;
        {
            std::lock_guard<std::mutex> lock(ConnectionsLock);
            for (const auto& earlier : Connections) {
                std::lock_guard<std::mutex> hold(earlier->Lock);
                if (earlier->Finished) continue;
                earlier->Yield = true;
                earlier->Changed.notify_all();
                if (earlier->HalfClosed) {
                    lingering.push_back(earlier);
                } else {
                    connection->Earlier.push_back(earlier);
                }
            }
        }
        for (const auto& earlier : lingering) {
            if (earlier->Thread.joinable()) earlier->Thread.join();
        }
        JoinFinished();
        connection->Number = ++Accepted;
        connection->Socket = std::move(accepted);
        std::lock_guard<std::mutex> lock(ConnectionsLock);
        Connections.push_back(connection);
        connection->Thread = std::thread([this, connection] { Pump(connection); });
    }
}

bool CBridge::EarlierFinished(const Connection& connection) const {
    if (connection.Earlier.empty()) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(LingerMs);
    for (const auto& weak : connection.Earlier) {
        const std::shared_ptr<Connection> earlier = weak.lock();
        if (earlier == nullptr) continue;
        std::unique_lock<std::mutex> lock(earlier->Lock);
        if (!earlier->Changed.wait_until(lock, deadline, [&] { return earlier->Finished; })) {
            return false;
        }
    }
    return true;
}

DWORD CBridge::ChooseDevice() const {
    if (Device != 0) return Device;
    std::vector<ListedDevice> devices;
    if (FAILED(ReadDeviceList(Media, devices))) return 0;
    for (const ListedDevice& device : devices) {
        // Only a device found through its driver's interfaces carries streams; a configured
        // device listed before it would be refused.
        if (device.StatusFlags == 0 &&
            std::find(device.Services.begin(), device.Services.end(), Service) !=
                device.Services.end()) {
            return device.DeviceId;
        }
    }
    return 0;
}

void CBridge::Pump(const std::shared_ptr<Connection>& connection) {
    const std::string name = "connection " + std::to_string(connection->Number);
    const DWORD device = ChooseDevice();
    IDataStreamMM* stream = nullptr;
    HRESULT result = device == 0 ? MM_E_DEVICE_NOT_FOUND
                                 : Media->OpenStream(device, Service, &stream);
    if (result == MM_E_OPEN_FAILED && EarlierFinished(*connection)) {
        result = Media->OpenStream(device, Service, &stream);
    }
    CBridgeEvents* events = nullptr;
    if (SUCCEEDED(result)) {
        events = new CBridgeEvents(connection);
        result = stream->Advise(events);
    }
    std::thread writer;
    bool stopped = false;
    if (SUCCEEDED(result)) {
        std::lock_guard<std::mutex> hold(connection->StreamLock);
        connection->Stream = stream;
        std::lock_guard<std::mutex> lock(connection->Lock);
        stopped = connection->Stopping;
    }
    bool sendFailed = false;
    bool halfClosed = false;
    if (FAILED(result)) {
        Line(name + ": " + (stream == nullptr ? "OpenStream" : "Advise") + " failed: " +
             ResultName(result));
    } else if (!stopped) {
        Line(name + ": stream open to device " + DeviceIdText(static_cast<WORD>(device)) +
             " service " + std::to_string(Service));
        writer = std::thread([connection] { connection->WriteFrames(); });
        std::vector<BYTE> buffer(0x10000);
        long received;
        while ((received = connection->Socket.Receive(buffer.data(), buffer.size())) > 0) {
            result = stream->Send(static_cast<DWORD>(received), buffer.data());
            if (FAILED(result)) {
                if (!Stopping) Line(name + ": Send failed: " + ResultName(result));
                sendFailed = true;
                break;
            }
        }
        if (received == 0 && !Stopping) {
            halfClosed = true;
            // The client ended its sending: its answers still go to it, while they come.
            std::unique_lock<std::mutex> lock(connection->Lock);
            connection->LastFrame = Clock::now();
            connection->HalfClosed = true;
            const auto ended = [&] {
                return connection->Lost || connection->ClientGone || connection->Stopping ||
                       connection->Yield;
            };
            while (!ended() &&
                   !connection->Changed.wait_until(
                       lock, connection->LastFrame + std::chrono::milliseconds(LingerMs), ended) &&
                   Clock::now() < connection->LastFrame + std::chrono::milliseconds(LingerMs)) {
            }
        }
    }
    if (stream != nullptr) {
        {
            std::lock_guard<std::mutex> hold(connection->StreamLock);
            connection->Stream = nullptr;
        }
        {
            // A frame that waits for a client that does not read is dropped, so that the
            // stream's reader thread can end.
            std::lock_guard<std::mutex> lock(connection->Lock);
            connection->Closing = true;
            connection->Changed.notify_all();
        }
        // Close stops the stream's threads before it lets the callback go, so a loss they
        // saw has been reported once it returns.
        stream->Close();
        stream->Release();
    }
    bool lost;
    {
        std::lock_guard<std::mutex> lock(connection->Lock);
        halfClosed = halfClosed || connection->EndedFirst;
        connection->Finished = true;
        // A write that failed on the open stream means the phone's end is gone, also when
        // Close came before the stream's threads could report the loss.
        if (sendFailed && !Stopping) connection->Lost = true;
        lost = connection->Lost;
        connection->Changed.notify_all();
    }
    if (writer.joinable()) {
        // What queued goes to the client, unless it stops reading for the linger time.
        std::unique_lock<std::mutex> lock(connection->Lock);
        if (!connection->Changed.wait_for(lock, std::chrono::milliseconds(LingerMs),
                                          [&] { return connection->Written; })) {
            connection->Socket.Shutdown();
        }
        lock.unlock();
        writer.join();
    }
    if (events != nullptr) events->Release();
    {
        // Closed here, not when the last holder lets go, so that the client sees the end now.
        std::lock_guard<std::mutex> lock(connection->Lock);
        if (lost) {
            connection->Socket.Abort();
        } else {
            connection->Socket.Shutdown();
        }
        connection->Socket = CSocket();
    }
    if (lost) {
        Line(name + ": connection lost, socket closed");
    } else {
        if (Stopping && !halfClosed && SUCCEEDED(result)) {
            Line(name + ": the bridge stops, stream closed");
        } else if (SUCCEEDED(result) || sendFailed) {
            Line(name + ": closed by the client, stream closed");
        }
    }
    connection->Done = true;
}

int ReportListenFailure(CListener::Outcome outcome, const std::string& address,
                        unsigned short port, const std::string& error) {
    const std::string where = address + ":" + std::to_string(port);
    switch (outcome) {
        case CListener::Outcome::BadAddress:
            std::fprintf(stderr, "cannot listen: %s\n", error.c_str());
            return ExitUsage;
        case CListener::Outcome::PortInUse:
            std::fprintf(stderr,
                         "cannot listen on %s: the port is in use by another program (%s); "
                         "choose another port, or 0 to have one picked\n",
                         where.c_str(), error.c_str());
            return ExitListen;
        case CListener::Outcome::Refused:
            std::fprintf(stderr,
                         "cannot listen on %s: the system refuses that address (%s); give an "
                         "address of this machine, such as 127.0.0.1 or ::1\n",
                         where.c_str(), error.c_str());
            return ExitListen;
        default:
            std::fprintf(stderr, "cannot listen on %s: %s\n", where.c_str(), error.c_str());
            return ExitFailed;
    }
}

int RunBridge(IMediaMM* media, const BridgeRequest& request) {
    std::mutex printing;
    const auto print = [&printing](const std::string& line) {
        std::lock_guard<std::mutex> lock(printing);
        std::fputs((line + "\n").c_str(), stdout);
        std::fflush(stdout);
    };
    CMonitorHost host(false, print);
    HRESULT result = media->Initialize(&host);
    int status = ExitCodeFor(result);
    if (FAILED(result)) {
        ReportStartFailure(result);
        media->Release();
        return status;
    }
    Sleep(2000);  // the first scan runs right after the start
    std::vector<ListedDevice> devices;
    result = ReadDeviceList(media, devices);
    const auto listed = std::find_if(devices.begin(), devices.end(), [&](const ListedDevice& d) {
        return d.DeviceId == request.Device;
    });
    const std::string device = DeviceIdText(static_cast<WORD>(request.Device));
    if (FAILED(result)) {
        std::fprintf(stderr, "GetDeviceList failed: %s\n", ResultName(result).c_str());
        status = ExitCodeFor(result);
    } else if (listed == devices.end()) {
        std::fprintf(stderr, "device %s is not listed: %s\n", device.c_str(),
                     ResultName(MM_E_DEVICE_NOT_FOUND).c_str());
        status = ExitNoDevice;
    } else if (std::find(listed->Services.begin(), listed->Services.end(), request.Service) ==
               listed->Services.end()) {
        std::fprintf(stderr, "device %s has no service %u: %s\n", device.c_str(),
                     static_cast<unsigned>(request.Service), ResultName(MM_E_NO_SERVICE).c_str());
        status = ExitNoService;
    } else {
        CSocketLibrary sockets;
        CBridge bridge(media, request.Device, request.Service, print);
        std::string error = "no socket library";
        const CListener::Outcome outcome = sockets.Ready()
                                               ? bridge.Start(request.Address, request.Port, error)
                                               : CListener::Outcome::Failed;
        if (outcome == CListener::Outcome::Listening) {
            print("bridge listening on " + bridge.Endpoint() + " for device " + device +
                  " service " + std::to_string(request.Service));
            (void)WaitForInterrupt(request.Seconds);
            bridge.Stop();
            status = ExitOk;
        } else {
            status = ReportListenFailure(outcome, request.Address, request.Port, error);
        }
    }
    media->Uninitialize();
    media->Release();
    return status;
}
