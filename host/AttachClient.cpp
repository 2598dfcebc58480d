#include "host/AttachClient.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "host/AttachProtocol.h"
#include "host/Bridge.h"
#include "host/ExitCodes.h"
#include "host/HexDump.h"
#include "host/HostEvents.h"
#include "host/Interrupt.h"
#include "host/ListCommand.h"
#include "host/Socket.h"

namespace {

// One connection to the hosting process, its requests and replies.
class CAttachment {
public:
    // Connects and sends `request`; false with the failure on stderr and `exit` set.
    bool Open(const std::string& endpoint, const nlohmann::json& request, int& exit) {
        std::string host;
        unsigned short port = 0;
        std::string error;
        if (!ParseEndpoint(endpoint, host, port, error)) {
            std::fprintf(stderr, "--connect: %s\n", error.c_str());
            exit = ExitUsage;
            return false;
        }
        Socket = ConnectTo(host, port);
        const std::string line = JsonLine(request) + "\n";
        if (!Socket.Valid() || !Socket.SendAll(line.data(), line.size())) {
            std::fprintf(stderr,
                         "nothing answers at %s: start `usbmm sim` or `usbmm daemon`, which "
                         "print the address to attach to\n",
                         endpoint.c_str());
            exit = ExitFailed;
            return false;
        }
        return true;
    }
    // The next line as JSON; false once the connection ended. An error reply is printed to
    // stderr and gives false with its exit code.
    bool Next(nlohmann::json& value, int& exit) {
        std::string line;
        if (!Reader.Next(line)) {
            exit = ExitFailed;
            return false;
        }
        value = nlohmann::json::parse(line, nullptr, false);
        if (value.is_object() && value.contains("error")) {
            std::fprintf(stderr, "%s\n", value["error"].get<std::string>().c_str());
            exit = value.value("exit", static_cast<int>(ExitFailed));
            return false;
        }
        exit = ExitOk;
        return true;
    }

    CSocketLibrary Library;  // before the socket, which it outlives
    CSocket Socket;
    CLineReader Reader{Socket};
};

// What `usbmm monitor` prints for one event line of a watch.
std::string MonitorText(const nlohmann::json& event) {
    std::string kind = event.value("event", "");
    if (kind.rfind("Device", 0) == 0 && kind.size() > 6) {
        kind = kind.substr(6);
        kind[0] = static_cast<char>(kind[0] - 'A' + 'a');
    }
    return event.value("time", "") + " " + kind + " " + event.value("device", "") + " \"" +
           PrintableText(event.value("name", "")) + "\" \"" +
           PrintableText(event.value("identifier", "")) + "\" status " +
           std::to_string(event.value("status", 0u));
}

// Copies one direction of a carried connection until either end stops; then ends the
// other side's sending, so that the far end sees the close in order.
void Splice(CSocket& from, CSocket& to) {
    char buffer[16 * 1024];
    for (;;) {
        const long got = from.Receive(buffer, sizeof buffer);
        if (got <= 0 || !to.SendAll(buffer, static_cast<std::size_t>(got))) break;
    }
    to.ShutdownSend();
}

}  // namespace

std::string AttachEndpoint(const std::string& given) {
    if (!given.empty()) return given;
    const char* environment = std::getenv(AttachEnvironment);
    return environment != nullptr ? environment : "";
}

int RunAttachedList(const std::string& endpoint, bool json) {
    CAttachment attachment;
    int exit = ExitOk;
    nlohmann::json reply;
    if (!attachment.Open(endpoint, {{"request", "list"}}, exit) || !attachment.Next(reply, exit)) {
        return exit;
    }
    std::vector<ListedDevice> devices;
    for (const nlohmann::json& entry : reply.value("devices", nlohmann::json::array())) {
        ListedDevice device;
        device.DeviceId = static_cast<WORD>(std::strtoul(entry.value("device", "0").c_str(), nullptr, 0));
        device.Name = entry.value("name", "");
        device.Identifier = entry.value("identifier", "");
        device.StatusFlags = entry.value("status", 0u);
        device.Services = entry.value("services", std::vector<DWORD>());
        devices.push_back(std::move(device));
    }
    const std::string text = json ? DeviceListJson(devices) + "\n" : DeviceTable(devices);
    std::fputs(text.c_str(), stdout);
    return ExitOk;
}

int RunAttachedMonitor(const std::string& endpoint, unsigned seconds, bool json) {
    CAttachment attachment;
    int exit = ExitOk;
    nlohmann::json reply;
    if (!attachment.Open(endpoint, {{"request", "watch"}}, exit) || !attachment.Next(reply, exit)) {
        return exit;
    }
    std::fprintf(stderr, "monitoring %s %s\n", endpoint.c_str(),
                 seconds == 0 ? "until Ctrl-C" : ("for " + std::to_string(seconds) + " s").c_str());
    std::atomic<bool> stopping{false};
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        nlohmann::json event;
        int ignored = ExitOk;
        while (attachment.Next(event, ignored)) {
            const std::string line = json ? JsonLine(event) : MonitorText(event);
            std::fputs((line + "\n").c_str(), stdout);
            std::fflush(stdout);
        }
        if (stopping) return;
        ended = true;
        RaiseInterrupt();
    });
    (void)WaitForInterrupt(seconds);
    stopping = true;
    attachment.Socket.Shutdown();
    reader.join();
    if (ended) {
        std::fprintf(stderr, "the hosting process at %s ended\n", endpoint.c_str());
        return ExitFailed;
    }
    return ExitOk;
}

int RunAttachedOpen(const std::string& endpoint, const std::string& device, unsigned service,
                    const std::vector<BYTE>& data, DWORD listenMs) {
    CAttachment attachment;
    int exit = ExitOk;
    nlohmann::json reply;
    if (!attachment.Open(endpoint, {{"request", "connect"}, {"device", device}, {"service", service}},
                         exit) ||
        !attachment.Next(reply, exit)) {
        return exit;
    }
    std::printf("connected to device %s service %u through %s\n",
                reply.value("device", "").c_str(), service, endpoint.c_str());
    if (!data.empty() && !attachment.Socket.SendAll(data.data(), data.size())) {
        std::fprintf(stderr, "the connection ended before the bytes were sent\n");
        return ExitFailed;
    }
    std::printf("sent %zu bytes\n", data.size());
    std::fflush(stdout);
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::thread reader([&] {
        unsigned number = 0;
        std::string rest = attachment.Reader.TakeRest();
        if (!rest.empty()) {
            PrintReport(FrameReport(++number, static_cast<DWORD>(rest.size()),
                                    reinterpret_cast<const BYTE*>(rest.data())));
        }
        BYTE buffer[64 * 1024];
        long got = 0;
        while ((got = attachment.Socket.Receive(buffer, sizeof buffer)) > 0) {
            PrintReport(FrameReport(++number, static_cast<DWORD>(got), buffer));
        }
        std::lock_guard<std::mutex> hold(lock);
        done = true;
        ended.notify_all();
    });
    {
        std::unique_lock<std::mutex> hold(lock);
        ended.wait_for(hold, std::chrono::milliseconds(listenMs), [&] { return done; });
    }
    attachment.Socket.Shutdown();
    reader.join();
    return ExitOk;
}

int RunAttachedBridge(const std::string& endpoint, const std::string& device, unsigned service,
                      const std::string& address, unsigned short port, unsigned seconds) {
    CSocketLibrary sockets;
    CListener listener;
    std::string error = "no socket library";
    const CListener::Outcome outcome =
        sockets.Ready() ? listener.Listen(address, port, error) : CListener::Outcome::Failed;
    if (outcome != CListener::Outcome::Listening) {
        return ReportListenFailure(outcome, address, port, error);
    }
    std::printf("bridge listening on %s for device %s service %u through %s\n",
                listener.Endpoint().c_str(), device.c_str(), service, endpoint.c_str());
    std::fflush(stdout);

    struct Carried {
        CSocket Client;
        CAttachment Daemon;
        std::thread Thread;
        std::atomic<bool> Done{false};
    };
    std::mutex carriedLock;
    std::vector<std::unique_ptr<Carried>> carried;
    std::thread acceptor([&] {
        for (unsigned number = 1;; ++number) {
            CSocket client = listener.Accept();
            if (!client.Valid()) return;
            auto connection = std::make_unique<Carried>();
            connection->Client = std::move(client);
            Carried* raw = connection.get();
            std::lock_guard<std::mutex> lock(carriedLock);
            // Connections that ended are let go here: their sockets close, their threads end.
            for (auto it = carried.begin(); it != carried.end();) {
                if ((*it)->Done) {
                    (*it)->Thread.join();
                    it = carried.erase(it);
                } else {
                    ++it;
                }
            }
            carried.push_back(std::move(connection));
            raw->Thread = std::thread([raw, number, &endpoint, &device, service] {
                int exit = ExitOk;
                nlohmann::json reply;
                if (!raw->Daemon.Open(endpoint,
                                      {{"request", "connect"}, {"device", device}, {"service", service}},
                                      exit) ||
                    !raw->Daemon.Next(reply, exit)) {
                    std::fprintf(stderr, "connection %u: not carried\n", number);
                    raw->Client.Shutdown();
                    raw->Done = true;
                    return;
                }
                std::printf("connection %u: carried to device %s\n", number,
                            reply.value("device", "").c_str());
                std::fflush(stdout);
                const std::string rest = raw->Daemon.Reader.TakeRest();
                if (!rest.empty()) raw->Client.SendAll(rest.data(), rest.size());
                std::thread back([raw] { Splice(raw->Daemon.Socket, raw->Client); });
                Splice(raw->Client, raw->Daemon.Socket);
                back.join();
                std::printf("connection %u: closed\n", number);
                std::fflush(stdout);
                raw->Done = true;
            });
        }
    });
    (void)WaitForInterrupt(seconds);
    listener.Wake();
    acceptor.join();
    for (const auto& connection : carried) {
        connection->Client.Shutdown();
        connection->Daemon.Socket.Shutdown();
    }
    for (const auto& connection : carried) {
        if (connection->Thread.joinable()) connection->Thread.join();
    }
    return ExitOk;
}
