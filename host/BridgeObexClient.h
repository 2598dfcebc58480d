// Linux build: an OpenOBEX client on its TCP transport, for the bridge's demo and tests: what
// any program that speaks OBEX over TCP does to reach a phone through usbmm bridge.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <openobex/obex.h>

#include <functional>
#include <string>
#include <vector>

#include "obex/ObexHeaders.h"
#include "platform/win32.h"

// An OpenOBEX client on its TCP transport; this thread makes every call on its handle.
class CObexClient {
public:
    struct Reply {
        int Response = -1;
        bool LinkEnded = false;
        std::vector<BYTE> Body;
        std::vector<BYTE> Who;
    };

    explicit CObexClient(unsigned short port) : Handle(OBEX_Init(OBEX_TRANS_INET, OnEvent, 0)) {
        if (Handle == nullptr) return;
        OBEX_SetUserData(Handle, this);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // The transport is connected before the first request, as OpenOBEX needs.
        Connected = TcpOBEX_TransportConnect(Handle, reinterpret_cast<sockaddr*>(&address),
                                             sizeof address) >= 0;
    }
    ~CObexClient() {
        if (Handle == nullptr) return;
        // A request cut off still holds its object; Cleanup alone keeps it.
        OBEX_CancelRequest(Handle, 0);
        OBEX_Cleanup(Handle);
    }
    CObexClient(const CObexClient&) = delete;
    CObexClient& operator=(const CObexClient&) = delete;

    bool Ready() const { return Handle != nullptr && Connected; }
    obex_object_t* New(int command) { return OBEX_ObjectNew(Handle, static_cast<uint8_t>(command)); }
    void AddBytes(obex_object_t* object, uint8_t header, const void* bytes, std::size_t size) {
        obex_headerdata_t value;
        value.bs = static_cast<const uint8_t*>(bytes);
        OBEX_ObjectAddHeader(Handle, object, header, value, static_cast<uint32_t>(size), 0);
    }
    void AddNumber(obex_object_t* object, uint8_t header, uint32_t number) {
        obex_headerdata_t value;
        value.bq4 = number;
        OBEX_ObjectAddHeader(Handle, object, header, value, 4, 0);
    }
    void AddName(obex_object_t* object, const std::string& name) {
        std::vector<BYTE> utf16;
        for (char c : name) utf16.insert(utf16.end(), {0, static_cast<BYTE>(c)});
        utf16.insert(utf16.end(), {0, 0});
        AddBytes(object, obex_folder::header::Name, utf16.data(), utf16.size());
    }

    // Sends the request and works until its response or the end of the link (30 s at most).
    // `onProgress` runs once, at the first packet of the transfer after the request's own.
    Reply Run(obex_object_t* object, std::function<void()> onProgress = {}) {
        Current = Reply();
        Done = false;
        Progress = 0;
        OnProgress = std::move(onProgress);
        const bool get = OBEX_ObjectGetCommand(Handle, object) == OBEX_CMD_GET;
        if (OBEX_Request(Handle, object) < 0) return Current;
        // The response's body comes as a stream: OpenOBEX 1.7 hands a buffered one only
        // while the request is still running.
        if (get) OBEX_ObjectReadStream(Handle, object, nullptr);
        for (int second = 0; second < 30 && !Done; ++second) {
            while (!Done) {
                const int worked = OBEX_HandleInput(Handle, 1);
                if (worked < 0) {
                    Current.LinkEnded = true;
                    Done = true;
                }
                if (worked == 0) break;
            }
        }
        return Current;
    }

private:
    static void OnEvent(obex_t* handle, obex_object_t* object, int, int event, int, int response) {
        auto& self = *static_cast<CObexClient*>(OBEX_GetUserData(handle));
        switch (event) {
            case OBEX_EV_PROGRESS:
                if (++self.Progress == 2 && self.OnProgress) self.OnProgress();
                break;
            case OBEX_EV_REQDONE: {
                self.Current.Response = response;
                uint8_t id;
                obex_headerdata_t value;
                uint32_t size;
                while (OBEX_ObjectGetNextHeader(handle, object, &id, &value, &size) > 0) {
                    if (id == obex_folder::header::Who) self.Current.Who.assign(value.bs, value.bs + size);
                }
                self.Done = true;
                break;
            }
            case OBEX_EV_STREAMAVAIL: {
                const uint8_t* chunk = nullptr;
                const int length = OBEX_ObjectReadStream(handle, object, &chunk);
                if (length > 0) self.Current.Body.insert(self.Current.Body.end(), chunk, chunk + length);
                break;
            }
            case OBEX_EV_LINKERR:
            case OBEX_EV_PARSEERR:
                self.Current.LinkEnded = true;
                self.Done = true;
                break;
            default:
                break;
        }
    }

    obex_t* const Handle;
    bool Connected = false;
    Reply Current;
    bool Done = false;
    int Progress = 0;
    std::function<void()> OnProgress;
};
