#include "host/Bridge.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "host/BridgeConnection.h"
#include "host/Formatting.h"
#include "host/HostObject.h"
#include "host/ListCommand.h"
#include "module/Results.h"

namespace {

using Clock = BridgeConnection::Clock;

// The stream callback of one connection: frames queue for the writer, a loss ends it.
class CBridgeEvents final : public CHostObject<IStreamEventsMM> {
public:
    explicit CBridgeEvents(std::shared_ptr<BridgeConnection> connection)
        : CHostObject(IID_IStreamEventsMM), Connection(std::move(connection)) {}

    // The reader thread.
    HRESULT STDMETHODCALLTYPE DataReceived(DWORD length, const BYTE* bytes) override {
        Connection->Queue(length, bytes);
        return S_OK;
    }
    // The reader thread, or the thread that closes the stream.
    HRESULT STDMETHODCALLTYPE ConnectionLost() override {
        Connection->Lose();
        return S_OK;
    }

private:
    ~CBridgeEvents() override = default;

    const std::shared_ptr<BridgeConnection> Connection;
};

// Waits, at most until `deadline`, until each connection has closed its stream; false when
// one did not. Takes each one's Lock.
bool AllFinished(const std::vector<std::shared_ptr<BridgeConnection>>& connections,
                 Clock::time_point deadline) {
    for (const auto& connection : connections) {
        std::unique_lock<std::mutex> lock(connection->Lock);
        if (!connection->Changed.wait_until(lock, deadline,
                                            [&] { return connection->Finished; })) {
            return false;
        }
    }
    return true;
}

}  // namespace

// One connection's life on its own thread, one step per rule: open the stream (waiting for
// connections that hold the interface to give way), carry the client's bytes, linger for the
// answers of a client that half-closed, close the stream, let the writer finish, close the
// socket, say how it ended.
class CBridge::CSession {
public:
    CSession(CBridge& bridge, std::shared_ptr<BridgeConnection> connection)
        : Bridge(bridge), Connection(std::move(connection)) {}

    void Run() {
        if (Open() && Attach()) {
            Writer = std::thread([connection = Connection] { connection->WriteFrames(); });
            Carry();
        }
        CloseStream();
        const bool lost = Finish();
        CloseSocket(lost);
        Report(lost);
    }

private:
    // The device this connection opens: the bridge's, or the first listed with the service
    // that carries streams (status 0; 0 for none).
    DWORD ChooseDevice() const {
        if (Bridge.Device != 0) return Bridge.Device;
        std::vector<ListedDevice> devices;
        if (FAILED(ReadDeviceList(Bridge.Media, devices))) return 0;
        for (const ListedDevice& device : devices) {
            // Only a device found through its driver's interfaces carries streams; a
            // configured device listed before it would be refused.
            if (device.StatusFlags == 0 &&
                std::find(device.Services.begin(), device.Services.end(), Bridge.Service) !=
                    device.Services.end()) {
                return device.DeviceId;
            }
        }
        return 0;
    }

    // Asks every connection that may hold the interface to give way, and waits at most the
    // linger time for them to close their streams; false when there was none or one did not.
    bool EarlierGaveWay() const {
        std::vector<std::shared_ptr<BridgeConnection>> holders =
            Bridge.Group->Others(*Connection);
        for (auto& other : holders) {
            std::lock_guard<std::mutex> lock(other->Lock);
            other->Yield = true;
            other->Changed.notify_all();
        }
        for (const auto& weak : Connection->Earlier) {
            if (std::shared_ptr<BridgeConnection> earlier = weak.lock()) {
                holders.push_back(std::move(earlier));
            }
        }
        if (holders.empty()) return false;
        return AllFinished(holders, Clock::now() + std::chrono::milliseconds(Bridge.LingerMs));
    }

    // An open refused while another connection holds the exclusive interface is tried once
    // more after that one gave way.
    bool Open() {
        Device = ChooseDevice();
        Connection->Device = Device;
        Result = Device == 0 ? MM_E_DEVICE_NOT_FOUND
                             : Bridge.Media->OpenStream(Device, Bridge.Service, &Stream);
        if (Result == MM_E_OPEN_FAILED && EarlierGaveWay()) {
            Result = Bridge.Media->OpenStream(Device, Bridge.Service, &Stream);
        }
        if (FAILED(Result)) Failed(BridgeEvent::Outcome::OpenFailed, "OpenStream");
        return SUCCEEDED(Result);
    }

    // The stream is advised and handed to Stop; false when it failed or the bridge stops.
    bool Attach() {
        Events = new CBridgeEvents(Connection);
        Result = Stream->Advise(Events);
        if (FAILED(Result)) {
            Failed(BridgeEvent::Outcome::OpenFailed, "Advise");
            return false;
        }
        {
            std::lock_guard<std::mutex> hold(Connection->StreamLock);
            Connection->Stream = Stream;
            std::lock_guard<std::mutex> lock(Connection->Lock);
            if (Connection->Stopping) return false;
        }
        Say(BridgeEvent::Outcome::Opened, "stream open to device " +
                                              DeviceIdText(static_cast<WORD>(Device)) +
                                              " service " + std::to_string(Bridge.Service));
        return true;
    }

    // The client's bytes go to the phone as they come; a client that ends its sending is
    // still answered while answers come.
    void Carry() {
        std::vector<BYTE> buffer(0x10000);
        long received;
        while ((received = Connection->Socket.Receive(buffer.data(), buffer.size())) > 0) {
            Result = Stream->Send(static_cast<DWORD>(received), buffer.data());
            if (FAILED(Result)) {
                SendFailed = true;
                if (!Bridge.Stopping) Failed(BridgeEvent::Outcome::SendFailed, "Send");
                return;
            }
        }
        if (received == 0 && !Bridge.Stopping) {
            HalfClosed = true;
            Connection->Linger();
        }
    }

    // Frames that wait for a client that does not read are dropped, so that the stream's
    // reader thread can end; Close stops the stream's threads before it lets the callback
    // go, so a loss they saw has been reported once it returns.
    void CloseStream() {
        if (Stream == nullptr) return;
        {
            std::lock_guard<std::mutex> hold(Connection->StreamLock);
            Connection->Stream = nullptr;
        }
        Connection->Outgoing.Drop();
        Stream->Close();
        Stream->Release();
    }

    // No frame comes any more: the writer writes what queued, unless the client stops
    // reading for the linger time. True when the phone's end was lost.
    bool Finish() {
        bool lost;
        {
            std::lock_guard<std::mutex> lock(Connection->Lock);
            HalfClosed = HalfClosed || Connection->EndedFirst;
            Connection->Finished = true;
            // A write that failed on the open stream means the phone's end is gone, also
            // when Close came before the stream's threads could report the loss.
            if (SendFailed && !Bridge.Stopping) Connection->Lost = true;
            lost = Connection->Lost;
            Connection->Changed.notify_all();
        }
        Connection->Outgoing.End();
        if (Writer.joinable()) {
            std::unique_lock<std::mutex> lock(Connection->Lock);
            if (!Connection->Changed.wait_for(lock, std::chrono::milliseconds(Bridge.LingerMs),
                                              [&] { return Connection->Written; })) {
                Connection->Socket.Shutdown();
            }
            lock.unlock();
            Writer.join();
        }
        if (Events != nullptr) Events->Release();
        return lost;
    }

    // Closed here, not when the last holder lets go, so that the client sees the end now:
    // reset when the phone's end was lost, in order otherwise.
    void CloseSocket(bool lost) {
        std::lock_guard<std::mutex> lock(Connection->Lock);
        if (lost) {
            Connection->Socket.Abort();
        } else {
            Connection->Socket.Shutdown();
        }
        Connection->Socket = CSocket();
    }

    void Report(bool lost) {
        if (lost) {
            Say(BridgeEvent::Outcome::Lost, "connection lost, socket closed");
        } else if (Bridge.Stopping && !HalfClosed && SUCCEEDED(Result)) {
            Say(BridgeEvent::Outcome::Stopped, "the bridge stops, stream closed");
        } else if (SUCCEEDED(Result) || SendFailed) {
            Say(BridgeEvent::Outcome::ClosedByClient, "closed by the client, stream closed");
        }
    }

    void Failed(BridgeEvent::Outcome outcome, const char* call) {
        Say(outcome, std::string(call) + " failed: " + ResultName(Result), Result);
    }

    void Say(BridgeEvent::Outcome outcome, const std::string& text, HRESULT result = S_OK) {
        BridgeEvent event;
        event.What = outcome;
        event.Connection = Connection->Number;
        event.Device = Device;
        event.Result = result;
        event.Text = "connection " + std::to_string(Connection->Number) + ": " + text;
        Bridge.Emit(std::move(event));
    }

    CBridge& Bridge;
    const std::shared_ptr<BridgeConnection> Connection;
    DWORD Device = 0;
    IDataStreamMM* Stream = nullptr;
    CBridgeEvents* Events = nullptr;
    std::thread Writer;
    HRESULT Result = S_OK;
    bool SendFailed = false;
    bool HalfClosed = false;
};

void CBridge::Serve(const std::shared_ptr<BridgeConnection>& connection) {
    CSession(*this, connection).Run();
}
