#include "host/Bridge.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "host/BridgeConnection.h"
#include "host/Formatting.h"

const char* OutcomeName(BridgeEvent::Outcome outcome) {
    switch (outcome) {
        case BridgeEvent::Outcome::Opened:
            return "opened";
        case BridgeEvent::Outcome::OpenFailed:
            return "open-failed";
        case BridgeEvent::Outcome::SendFailed:
            return "send-failed";
        case BridgeEvent::Outcome::ClosedByClient:
            return "closed-by-client";
        case BridgeEvent::Outcome::Stopped:
            return "stopped";
        case BridgeEvent::Outcome::Lost:
            return "lost";
    }
    return "unknown";
}

nlohmann::json BridgeEventJson(const BridgeEvent& event) {
    return {{"port", event.Port},
            {"service", event.Service},
            {"connection", event.Connection},
            {"outcome", OutcomeName(event.What)},
            {"device", event.Device != 0 ? nlohmann::json(DeviceIdText(static_cast<WORD>(
                                               event.Device)))
                                         : nlohmann::json()},
            {"result", FAILED(event.Result) ? nlohmann::json(ResultName(event.Result))
                                            : nlohmann::json()},
            {"line", event.Text}};
}

void CBridgeGroup::Add(const std::shared_ptr<BridgeConnection>& connection) {
    std::lock_guard<std::mutex> lock(Lock);
    Members.erase(std::remove_if(Members.begin(), Members.end(),
                                 [](const auto& member) { return member.expired(); }),
                  Members.end());
    connection->Number = ++Numbered;
    Members.push_back(connection);
}

std::vector<std::shared_ptr<BridgeConnection>> CBridgeGroup::Others(
    const BridgeConnection& connection) {
    std::vector<std::shared_ptr<BridgeConnection>> others;
    std::lock_guard<std::mutex> lock(Lock);
    for (const auto& weak : Members) {
        std::shared_ptr<BridgeConnection> other = weak.lock();
        if (other != nullptr && other->Bridge != connection.Bridge &&
            other->Number < connection.Number && other->Device == connection.Device &&
            !other->Done) {
            others.push_back(std::move(other));
        }
    }
    return others;
}

CBridge::CBridge(IMediaMM* media, DWORD device, DWORD service, EventSink sink, unsigned lingerMs,
                 std::shared_ptr<CBridgeGroup> group)
    : Media(media), Device(device), Service(service), Sink(std::move(sink)), LingerMs(lingerMs),
      Group(group != nullptr ? std::move(group) : std::make_shared<CBridgeGroup>()) {}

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
    std::vector<std::shared_ptr<BridgeConnection>> connections;
    {
        std::lock_guard<std::mutex> lock(ConnectionsLock);
        connections.swap(Connections);
    }
    for (const auto& connection : connections) {
        connection->Stop();
        // A Send that waits for a write the driver never completes ends with the stream.
        std::lock_guard<std::mutex> hold(connection->StreamLock);
        if (connection->Stream != nullptr) connection->Stream->Close();
    }
    for (const auto& connection : connections) {
        if (connection->Thread.joinable()) connection->Thread.join();
    }
}

void CBridge::Emit(BridgeEvent event) {
    event.Port = Port();
    event.Service = Service;
    std::lock_guard<std::mutex> lock(SinkLock);
    if (Sink) Sink(event);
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

void CBridge::YieldTo(BridgeConnection& connection) {
    // A client that closed may still hold the exclusive interface while its answers linger;
    // it yields to the new one. One that is still sending yields once it ends (a client
    // that closes and connects again at once may be seen in that order).
    std::vector<std::shared_ptr<BridgeConnection>> lingering;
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
                connection.Earlier.push_back(earlier);
            }
        }
    }
    for (const auto& earlier : lingering) {
        if (earlier->Thread.joinable()) earlier->Thread.join();
    }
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
    auto connection = std::make_shared<BridgeConnection>(this, LingerMs);
    YieldTo(*connection);
    JoinFinished();
    Group->Add(connection);
    connection->Socket = std::move(accepted);
    std::lock_guard<std::mutex> lock(ConnectionsLock);
    Connections.push_back(connection);
    connection->Thread = std::thread([this, connection] {
        Serve(connection);
        connection->Done = true;
    });
}
