#include "host/BridgeDemo.h"

#include <string>
#include <vector>

#include "host/Bridge.h"
#include "host/BridgeObexClient.h"
#include "host/DemoMachine.h"
#include "host/Formatting.h"
#include "host/ListCommand.h"
#include "sim/ObexFolderServer.h"

namespace {

// The first listed device that carries streams; 0 for none.
WORD FirstPhone(IMediaMM* media) {
    std::vector<ListedDevice> devices;
    if (FAILED(ReadDeviceList(media, devices))) return 0;
    for (const ListedDevice& device : devices) {
        if (device.StatusFlags == 0) return device.DeviceId;
    }
    return 0;
}

Report ObexReport(const char* kind, const std::string& request, int response) {
    const std::string text = OBEX_ResponseToString(response);
    return {kind, "OBEX " + request + ": " + text, {{"response", text}, {"code", response}}};
}

}  // namespace

bool DemoBridgeObex(IMediaMM* media, sim::PhoneId phone, std::size_t obexInterface,
                    CTimeline& timeline) {
    const WORD device = FirstPhone(media);
    if (!timeline.Check(device != 0, "no phone listed")) return false;
    timeline.Add({"Command", "$ usbmm bridge " + DeviceIdText(device) + " 1",
                  {{"command", "usbmm bridge " + DeviceIdText(device) + " 1"}}});
    const std::string readme = "hello from the phone\n";
    sim::ObexFolderServer server(phone, obexInterface, DemoFolder(false));
    CSocketLibrary sockets;
    CBridge bridge(media, device, 1, [&timeline](const BridgeEvent& event) {
        timeline.Add({"Bridge", event.Text, BridgeEventJson(event)});
    });
    std::string error;
    if (!timeline.Check(bridge.Start(0, error) == CListener::Outcome::Listening, error)) {
        return false;
    }
    timeline.Add({"BridgeListening",
                  "bridge listening on 127.0.0.1:" + std::to_string(bridge.Port()),
                  {{"port", bridge.Port()}}});
    bool happened = true;
    {
        CObexClient client(bridge.Port());
        if (!timeline.Check(client.Ready(), "the OBEX client did not connect")) return false;
        const auto& target = sim::ObexFolderServer::FolderBrowsingTarget;
        obex_object_t* connect = client.New(OBEX_CMD_CONNECT);
        client.AddBytes(connect, obex_folder::header::Target, target.data(), target.size());
        const int connected = client.Run(connect).Response;
        timeline.Add(ObexReport("ObexConnect", "connect to the folder-browsing target", connected));
        happened = timeline.Check(connected == OBEX_RSP_SUCCESS, "the OBEX connect failed");

        obex_object_t* listing = client.New(OBEX_CMD_GET);
        client.AddNumber(listing, obex_folder::header::Connection, 1);
        const char type[] = "x-obex/folder-listing";
        client.AddBytes(listing, obex_folder::header::Type, type, sizeof type);
        const CObexClient::Reply listed = client.Run(listing);
        Report folder = ObexReport("ObexListing", "get of the folder listing", listed.Response);
        std::string xml(listed.Body.begin(), listed.Body.end());
        if (!xml.empty() && xml.back() == '\n') xml.pop_back();
        folder.Text += ", " + std::to_string(listed.Body.size()) + " bytes\n" + xml;
        folder.Fields["length"] = listed.Body.size();
        folder.Fields["listing"] = xml;
        timeline.Add(folder);
        happened = timeline.Check(listed.Response == OBEX_RSP_SUCCESS && !listed.Body.empty(),
                                  "no folder listing") &&
                   happened;

        obex_object_t* get = client.New(OBEX_CMD_GET);
        client.AddNumber(get, obex_folder::header::Connection, 1);
        client.AddName(get, "readme.txt");
        const CObexClient::Reply fetched = client.Run(get);
        Report file = ObexReport("ObexGet", "get of readme.txt", fetched.Response);
        const std::string text(fetched.Body.begin(), fetched.Body.end());
        file.Text += ", " + std::to_string(fetched.Body.size()) + " bytes: \"" +
                     text.substr(0, text.find('\n')) + "\"";
        file.Fields["name"] = "readme.txt";
        file.Fields["length"] = fetched.Body.size();
        file.Fields["content"] = text;
        timeline.Add(file);
        happened = timeline.Check(fetched.Body == std::vector<BYTE>(readme.begin(), readme.end()),
                                  "readme.txt did not arrive whole") &&
                   happened;

        obex_object_t* disconnect = client.New(OBEX_CMD_DISCONNECT);
        client.AddNumber(disconnect, obex_folder::header::Connection, 1);
        timeline.Add(ObexReport("ObexDisconnect", "disconnect", client.Run(disconnect).Response));
    }
    bridge.Stop();
    return happened;
}
