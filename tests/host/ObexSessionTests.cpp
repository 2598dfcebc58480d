// Real OBEX on both ends through the module: an OpenOBEX client on TCP reaches, through
// usbmm's bridge and a stream, the phone's OBEX folder server on the simulated pipe. The
// module carries their packets unchanged; an unplug mid-transfer ends every part cleanly.
#include <openobex/obex.h>

#include "host/Bridge.h"
#include "host/BridgeObexClient.h"
#include "obex/ObexHeaders.h"
#include "sim/ObexFolderServer.h"
#include "tests/host/HostFixture.h"

namespace host_test {
namespace {

using Bytes = std::vector<BYTE>;

Bytes Pattern(std::size_t size, BYTE seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>(seed + i * 7 + i / 251);
    return bytes;
}

TEST_F(HostTest, AFolderBrowsingSessionRunsThroughTheBridgeAndEndsCleanlyOnUnplug) {
    const std::string readme = "hello phone\n";
    const Bytes photo = Pattern(5000, 3);   // several packets each way
    const Bytes big = Pattern(200000, 9);   // long enough to be cut off
    const sim::PhoneId phone = sim::PlugPhone(ThreeServicePhone());
    auto server = std::make_unique<sim::ObexFolderServer>(
        phone, 0,
        sim::ObexFolderServer::Folder{{"readme.txt", Bytes(readme.begin(), readme.end())},
                                      {"photo.jpg", photo},
                                      {"big.bin", big}});
    Start(false);
    ASSERT_EQ(Log.Wait(1).size(), 1u);  // the arrival
    CSocketLibrary sockets;
    CBridge bridge(Media, 0x3001, 1, [this](const BridgeEvent& event) { Log.Add(event.Text); });
    std::string error;
    ASSERT_EQ(bridge.Start(0, error), CListener::Outcome::Listening) << error;

    const auto& target = sim::ObexFolderServer::FolderBrowsingTarget;
    // The interface is exclusive: one session at a time, each on its own connection.
    {
        CObexClient client(bridge.Port());
        ASSERT_TRUE(client.Ready());

        obex_object_t* connect = client.New(OBEX_CMD_CONNECT);
        client.AddBytes(connect, obex_folder::header::Target, target.data(), target.size());
        const CObexClient::Reply connected = client.Run(connect);
        ASSERT_EQ(connected.Response, OBEX_RSP_SUCCESS);
        EXPECT_EQ(connected.Who, Bytes(target.begin(), target.end()));

        obex_object_t* listing = client.New(OBEX_CMD_GET);
        client.AddNumber(listing, obex_folder::header::Connection, 1);
        const char type[] = "x-obex/folder-listing";
        client.AddBytes(listing, obex_folder::header::Type, type, sizeof type);
        const CObexClient::Reply listed = client.Run(listing);
        ASSERT_EQ(listed.Response, OBEX_RSP_SUCCESS);
        const std::string xml(listed.Body.begin(), listed.Body.end());
        EXPECT_NE(xml.find("<file name=\"readme.txt\" size=\"12\"/>"), std::string::npos) << xml;
        EXPECT_NE(xml.find("<file name=\"photo.jpg\" size=\"5000\"/>"), std::string::npos) << xml;

        obex_object_t* get = client.New(OBEX_CMD_GET);
        client.AddNumber(get, obex_folder::header::Connection, 1);
        client.AddName(get, "photo.jpg");
        const CObexClient::Reply fetched = client.Run(get);
        ASSERT_EQ(fetched.Response, OBEX_RSP_SUCCESS);
        EXPECT_EQ(fetched.Body, photo);

        const Bytes put = Pattern(7000, 42);
        obex_object_t* store = client.New(OBEX_CMD_PUT);
        client.AddNumber(store, obex_folder::header::Connection, 1);
        client.AddName(store, "note.bin");
        client.AddNumber(store, obex_folder::header::Length, static_cast<uint32_t>(put.size()));
        client.AddBytes(store, obex_folder::header::Body, put.data(), put.size());
        ASSERT_EQ(client.Run(store).Response, OBEX_RSP_SUCCESS);
        EXPECT_EQ(server->Files().at("note.bin"), put);

        obex_object_t* disconnect = client.New(OBEX_CMD_DISCONNECT);
        client.AddNumber(disconnect, obex_folder::header::Connection, 1);
        EXPECT_EQ(client.Run(disconnect).Response, OBEX_RSP_SUCCESS);
    }
    ASSERT_TRUE(Log.WaitFor("connection 1: closed by the client, stream closed"));

    // A second session on a new connection, cut off by the unplug in the middle of a get.
    CObexClient second(bridge.Port());
    ASSERT_TRUE(second.Ready());
    obex_object_t* connect = second.New(OBEX_CMD_CONNECT);
    second.AddBytes(connect, obex_folder::header::Target, target.data(), target.size());
    ASSERT_EQ(second.Run(connect).Response, OBEX_RSP_SUCCESS);
    obex_object_t* get = second.New(OBEX_CMD_GET);
    second.AddNumber(get, obex_folder::header::Connection, 1);
    second.AddName(get, "big.bin");
    const CObexClient::Reply cut = second.Run(get, [&] { sim::UnplugPhone(phone); });
    EXPECT_TRUE(cut.LinkEnded);
    EXPECT_NE(cut.Response, OBEX_RSP_SUCCESS);

    EXPECT_TRUE(Log.WaitFor("connection 2: connection lost, socket closed"));
    EXPECT_TRUE(Log.WaitFor(" removed 0x3001 "));
    bridge.Stop();
    server.reset();
    EXPECT_EQ(sim::OpenFiles(phone, 0), 0u);
}

}  // namespace
}  // namespace host_test
