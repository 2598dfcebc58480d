#include "host/AttachServer.h"

#include "host/AttachProtocol.h"
#include "host/ExitCodes.h"
#include "host/ListCommand.h"
#include "host/Monitor.h"
#include "host/OpenCommand.h"

struct CAttachServer::Client {
    unsigned Number = 0;
    CSocket Socket;
    std::thread Thread;
    std::mutex Lock;
    std::condition_variable Changed;
    bool Watching = false;           // under Lock
    bool Done = false;               // under Lock: the client left or the server stops
    std::deque<std::string> Events;  // under Lock: lines not yet sent to a watcher
};

CAttachServer::CAttachServer(IMediaMM* media, CBridge::LineSink log)
    : Media(media), LogSink(std::move(log)) {}

CAttachServer::~CAttachServer() {
    Stop();
}

CListener::Outcome CAttachServer::Start(const std::string& address, unsigned short port,
                                        std::string& error) {
    const CListener::Outcome outcome = Listener.Listen(address, port, error);
    if (outcome == CListener::Outcome::Listening) Acceptor = std::thread([this] { AcceptLoop(); });
    return outcome;
}

void CAttachServer::Publish(const Report& report) {
    if (report.Kind.rfind("Device", 0) != 0 || !report.Fields.is_object() ||
        report.Kind == "DeviceList") {
        return;
    }
    // As `usbmm monitor --json` prints it.
    nlohmann::json line = report.Fields;
    line["time"] = UtcTimestamp(std::chrono::system_clock::now());
    line["event"] = report.Kind;
    const std::string text = JsonLine(line) + "\n";
    std::lock_guard<std::mutex> lock(ClientsLock);
    for (const auto& client : Clients) {
        std::lock_guard<std::mutex> hold(client->Lock);
        if (!client->Watching || client->Done) continue;
        client->Events.push_back(text);
        client->Changed.notify_all();
    }
}

void CAttachServer::Stop() {
    std::vector<std::shared_ptr<Client>> clients;
    {
        std::lock_guard<std::mutex> lock(ClientsLock);
        Stopping = true;
        clients.swap(Clients);
    }
    Listener.Wake();
    if (Acceptor.joinable()) Acceptor.join();
    {
        // A client that came while the acceptor ended.
        std::lock_guard<std::mutex> lock(ClientsLock);
        clients.insert(clients.end(), Clients.begin(), Clients.end());
        Clients.clear();
    }
    for (const auto& client : clients) {
        std::lock_guard<std::mutex> lock(client->Lock);
        client->Done = true;
        client->Changed.notify_all();
        client->Socket.Shutdown();
    }
    for (const auto& client : clients) {
        if (client->Thread.joinable()) client->Thread.join();
    }
    std::map<std::pair<WORD, unsigned>, std::unique_ptr<CBridge>> bridges;
    {
        std::lock_guard<std::mutex> lock(BridgesLock);
        bridges.swap(Bridges);
    }
    for (auto& entry : bridges) entry.second->Stop();
}

void CAttachServer::Log(const std::string& line) {
    std::lock_guard<std::mutex> lock(LogLock);
    if (LogSink) LogSink(line);
}

void CAttachServer::AcceptLoop() {
    for (;;) {
        CSocket accepted = Listener.Accept();
        std::lock_guard<std::mutex> lock(ClientsLock);
        // Clients that left are joined here, so that a long-lived server keeps no thread of
        // theirs.
        for (auto it = Clients.begin(); it != Clients.end();) {
            bool done = false;
            {
                std::lock_guard<std::mutex> hold((*it)->Lock);
                done = (*it)->Done;
            }
            if (done && (*it)->Thread.joinable() &&
                (*it)->Thread.get_id() != std::this_thread::get_id()) {
                (*it)->Thread.join();
                it = Clients.erase(it);
            } else {
                ++it;
            }
        }
        if (Stopping) return;
        if (!accepted.Valid()) continue;
        auto client = std::make_shared<Client>();
        client->Number = ++Accepted;
        client->Socket = std::move(accepted);
        Clients.push_back(client);
        client->Thread = std::thread([this, client] { Serve(client); });
    }
}

void CAttachServer::Serve(const std::shared_ptr<Client>& client) {
    const std::string name = "attach client " + std::to_string(client->Number);
    Log(name + ": connected");
    CLineReader reader(client->Socket);
    std::string line;
    bool carried = false;
    while (!carried && reader.Next(line)) {
        AttachRequest request;
        std::string error;
        if (!ParseAttachRequest(line, request, error)) {
            Log(name + ": " + error);
            const std::string reply = AttachErrorLine(error, ExitUsage);
            client->Socket.SendAll(reply.data(), reply.size());
            continue;
        }
        switch (request.What) {
            case AttachRequest::Kind::List: {
                std::vector<ListedDevice> devices;
                const HRESULT result = ReadDeviceList(Media, devices);
                const std::string reply =
                    SUCCEEDED(result)
                        ? JsonLine({{"reply", "list"},
                                    {"devices", nlohmann::json::parse(DeviceListJson(devices))}}) +
                              "\n"
                        : AttachErrorLine("the device list failed: " + ResultName(result),
                                          ExitCodeFor(result));
                client->Socket.SendAll(reply.data(), reply.size());
                break;
            }
            case AttachRequest::Kind::Watch:
                Log(name + ": watching");
                Watch(client);
                carried = true;
                break;
            case AttachRequest::Kind::Connect:
                carried = Connect(*client, request.Device, request.Service);
                break;
        }
    }
    if (!carried) {
        Log(name + ": left");
        client->Socket.Shutdown();
    }
    std::lock_guard<std::mutex> lock(client->Lock);
    client->Done = true;
}

void CAttachServer::Watch(const std::shared_ptr<Client>& client) {
    {
        std::lock_guard<std::mutex> lock(client->Lock);
        client->Watching = true;
    }
    const std::string reply = JsonLine({{"reply", "watch"}}) + "\n";
    if (!client->Socket.SendAll(reply.data(), reply.size())) return;
    // What the watcher sends is not read; its close is, by a reader of its own, so that a
    // watcher that leaves is freed at once, not at the next event.
    std::thread reader([client] {
        char ignored[256];
        while (client->Socket.Receive(ignored, sizeof ignored) > 0) {
        }
        std::lock_guard<std::mutex> lock(client->Lock);
        client->Done = true;
        client->Changed.notify_all();
    });
    for (;;) {
        std::string text;
        {
            std::unique_lock<std::mutex> lock(client->Lock);
            client->Changed.wait(lock, [&] { return client->Done || !client->Events.empty(); });
            if (client->Done) break;
            text = std::move(client->Events.front());
            client->Events.pop_front();
        }
        if (!client->Socket.SendAll(text.data(), text.size())) break;
    }
    client->Socket.Shutdown();
    reader.join();
    Log("attach client " + std::to_string(client->Number) + ": left");
}

bool CAttachServer::Connect(Client& client, const std::string& device, unsigned service) {
    std::vector<ListedDevice> devices;
    const HRESULT listed = ReadDeviceList(Media, devices);
    const WORD id = SUCCEEDED(listed) ? ResolveDevice(devices, device) : 0;
    std::string error;
    int exit = ExitOk;
    if (id == 0) {
        error = "no listed device is \"" + device + "\" (an id, identifier or name)";
        exit = ExitNoDevice;
    } else if (Media->CheckService(id, service) != S_OK) {
        error = "device " + DeviceIdText(id) + " lacks service " + std::to_string(service);
        exit = ExitNoService;
    }
    if (exit != ExitOk) {
        const std::string reply = AttachErrorLine(error, exit);
        client.Socket.SendAll(reply.data(), reply.size());
        return false;
    }
    const std::string reply =
        JsonLine({{"reply", "connect"}, {"device", DeviceIdText(id)}, {"service", service}}) +
        "\n";
    if (!client.Socket.SendAll(reply.data(), reply.size())) return false;
    CSocket carried;
    {
        // Stop shuts the client's socket down under its lock: the socket leaves under it too.
        std::lock_guard<std::mutex> lock(client.Lock);
        if (client.Done) return false;
        carried = std::move(client.Socket);
    }
    Log("attach client " + std::to_string(client.Number) + ": carried to device " +
        DeviceIdText(id) + " service " + std::to_string(service));
    BridgeFor(id, service).Carry(std::move(carried));
    return true;
}

CBridge& CAttachServer::BridgeFor(WORD device, unsigned service) {
    std::lock_guard<std::mutex> lock(BridgesLock);
    std::unique_ptr<CBridge>& bridge = Bridges[{device, service}];
    if (!bridge) {
        bridge = std::make_unique<CBridge>(Media, device, service,
                                           [this](const std::string& line) { Log(line); });
    }
    return *bridge;
}
