// The phone's OBEX folder server, byte for byte on its pipe, as a stock client sees it: gets
// end with End-of-Body, puts end with an empty End-of-Body, folders through setpath, and bad
// requests get error answers that leave the session usable.
#include <string>

#include "sim/ObexFolderServer.h"
#include "tests/sim/SimTest.h"

namespace sim_test {
namespace {

using Bytes = std::vector<BYTE>;

constexpr BYTE EndOfBody = 0x49;
constexpr BYTE Body = 0x48;

Bytes Header(BYTE id, const Bytes& value) {
    const std::size_t length = value.size() + 3;
    Bytes header{id, static_cast<BYTE>(length >> 8), static_cast<BYTE>(length)};
    header.insert(header.end(), value.begin(), value.end());
    return header;
}

Bytes Name(const std::string& name) {
    Bytes utf16;
    for (char c : name) utf16.insert(utf16.end(), {0, static_cast<BYTE>(c)});
    utf16.insert(utf16.end(), {0, 0});
    return Header(0x01, utf16);
}

Bytes Type(const std::string& type) {
    Bytes text(type.begin(), type.end());
    text.push_back(0);
    return Header(0x42, text);
}

// A packet: the code, its length, `fixed` bytes, then the headers.
Bytes Packet(BYTE code, std::initializer_list<Bytes> headers, const Bytes& fixed = {}) {
    Bytes packet = fixed;
    packet.insert(packet.begin(), {code, 0, 0});
    for (const Bytes& header : headers) packet.insert(packet.end(), header.begin(), header.end());
    packet[1] = static_cast<BYTE>(packet.size() >> 8);
    packet[2] = static_cast<BYTE>(packet.size());
    return packet;
}

Bytes Connect(std::size_t maxPacket) {
    const auto& target = sim::ObexFolderServer::FolderBrowsingTarget;
    return Packet(0x80, {Header(0x46, Bytes(target.begin(), target.end()))},
                  {0x10, 0, static_cast<BYTE>(maxPacket >> 8), static_cast<BYTE>(maxPacket)});
}

// The value of the first header `id` of an answer (after `fixed` bytes), or none.
std::optional<Bytes> Find(const Bytes& answer, BYTE id, std::size_t fixed = 0) {
    for (std::size_t at = 3 + fixed; at + 3 <= answer.size();) {
        if ((answer[at] & 0xC0) == 0xC0) {
            at += 5;
            continue;
        }
        const std::size_t length = (answer[at + 1] << 8) | answer[at + 2];
        if (answer[at] == id) return Bytes(answer.begin() + at + 3, answer.begin() + at + length);
        at += length;
    }
    return std::nullopt;
}

class ObexFolderServerTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        Phone = sim::PlugPhone(CompositePhone());
        Server = std::make_unique<sim::ObexFolderServer>(
            Phone, 0,
            sim::ObexFolderServer::Folder{{"readme.txt", {'h', 'i'}},
                                          {"Documents/notes.txt", Bytes(1000, 'n')}});
        Client.Reset(OpenInterface(Phone, 0, 0));
        ASSERT_NE(Client.get(), INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        Client.Close();
        Server.reset();
        SimTest::TearDown();
    }

    // Writes the bytes and reads the one answer they bring.
    Bytes Exchange(const Bytes& request) {
        DWORD count = 0;
        EXPECT_TRUE(WriteFile(Client.get(), request.data(), static_cast<DWORD>(request.size()),
                              &count, nullptr));
        Bytes answer(0x10000);
        if (!ReadFile(Client.get(), answer.data(), static_cast<DWORD>(answer.size()), &count,
                      nullptr)) {
            return {};
        }
        answer.resize(count);
        return answer;
    }
    // Gets by `headers`: every answer but the last is Continue with Body, the last is
    // Success with End-of-Body; the body they carry.
    Bytes Get(std::initializer_list<Bytes> headers) {
        Bytes answer = Exchange(Packet(0x83, headers));
        Bytes body;
        while (!answer.empty() && answer[0] == 0x90) {
            const std::optional<Bytes> part = Find(answer, Body);
            EXPECT_TRUE(part.has_value());
            EXPECT_FALSE(Find(answer, EndOfBody).has_value());
            if (part) body.insert(body.end(), part->begin(), part->end());
            answer = Exchange(Packet(0x83, {}));
        }
        EXPECT_EQ(answer.at(0), 0xA0);
        EXPECT_FALSE(Find(answer, Body).has_value());
        const std::optional<Bytes> last = Find(answer, EndOfBody);
        EXPECT_TRUE(last.has_value()) << "the last answer carries End-of-Body";
        if (last) body.insert(body.end(), last->begin(), last->end());
        return body;
    }
    std::string Listing() {
        const Bytes xml = Get({Type("x-obex/folder-listing")});
        return std::string(xml.begin(), xml.end());
    }

    sim::PhoneId Phone = 0;
    std::unique_ptr<sim::ObexFolderServer> Server;
    File Client;
};

TEST_F(ObexFolderServerTest, GetsEndWithEndOfBodyAndPutsTakeAnEmptyFinalEndOfBody) {
    const Bytes connected = Exchange(Connect(255));
    ASSERT_EQ(connected.at(0), 0xA0);
    const auto& target = sim::ObexFolderServer::FolderBrowsingTarget;
    EXPECT_EQ(Find(connected, 0x4A, 4), Bytes(target.begin(), target.end()));

    EXPECT_EQ(Get({Name("readme.txt")}), (Bytes{'h', 'i'}));
    // The client's 255-byte packets cut this one into several answers.
    EXPECT_EQ(Get({Name("Documents/notes.txt")}), Bytes(1000, 'n'));
    EXPECT_EQ(Exchange(Packet(0x83, {Name("missing.txt")})).at(0), 0xC4);

    // As a stock client puts: the body in a Body header, then an empty End-of-Body.
    const Bytes photo(600, 'p');
    EXPECT_EQ(Exchange(Packet(0x02, {Name("photo.jpg"), Header(Body, Bytes(photo.begin(), photo.begin() + 200))})).at(0), 0x90);
    EXPECT_EQ(Exchange(Packet(0x02, {Header(Body, Bytes(photo.begin() + 200, photo.end()))})).at(0), 0x90);
    EXPECT_EQ(Exchange(Packet(0x82, {Header(EndOfBody, {})})).at(0), 0xA0);
    EXPECT_EQ(Server->Files().at("photo.jpg"), photo);
    EXPECT_EQ(Exchange(Packet(0x82, {Name("empty.txt"), Header(EndOfBody, {})})).at(0), 0xA0);
    EXPECT_TRUE(Server->Files().at("empty.txt").empty());
    // A put without a body deletes.
    EXPECT_EQ(Exchange(Packet(0x82, {Name("readme.txt")})).at(0), 0xA0);
    EXPECT_EQ(Server->Files().count("readme.txt"), 0u);
    EXPECT_EQ(Exchange(Packet(0x81, {})).at(0), 0xA0);
}

TEST_F(ObexFolderServerTest, SetPathEntersMakesAndLeavesFolders) {
    ASSERT_EQ(Exchange(Connect(0x2000)).at(0), 0xA0);
    EXPECT_NE(Listing().find("<folder name=\"Documents\"/>"), std::string::npos);
    EXPECT_EQ(Exchange(Packet(0x85, {Name("Documents")}, {0x02, 0})).at(0), 0xA0);
    std::string listing = Listing();
    EXPECT_NE(listing.find("<parent-folder/>"), std::string::npos) << listing;
    EXPECT_NE(listing.find("<file name=\"notes.txt\" size=\"1000\"/>"), std::string::npos);
    EXPECT_EQ(Get({Name("notes.txt")}), Bytes(1000, 'n'));

    // A missing folder is made unless the client says not to.
    EXPECT_EQ(Exchange(Packet(0x85, {Name("Drafts")}, {0x02, 0})).at(0), 0xC4);
    EXPECT_EQ(Exchange(Packet(0x85, {Name("Drafts")}, {0x00, 0})).at(0), 0xA0);
    EXPECT_EQ(Exchange(Packet(0x82, {Name("a.txt"), Header(EndOfBody, {'a'})})).at(0), 0xA0);
    EXPECT_EQ(Server->Files().count("Documents/Drafts/a.txt"), 1u);
    // Up one, then to the root with an empty name; above the root there is nothing.
    EXPECT_EQ(Exchange(Packet(0x85, {}, {0x03, 0})).at(0), 0xA0);
    EXPECT_NE(Listing().find("<folder name=\"Drafts\"/>"), std::string::npos);
    EXPECT_EQ(Exchange(Packet(0x85, {Name("")}, {0x02, 0})).at(0), 0xA0);
    EXPECT_EQ(Listing().find("<parent-folder/>"), std::string::npos);
    EXPECT_EQ(Exchange(Packet(0x85, {}, {0x03, 0})).at(0), 0xC4);
    EXPECT_EQ(Exchange(Packet(0x85, {Name("..")}, {0x02, 0})).at(0), 0xC0);
}

// What the phone keeps while it is away is what a new server starts from: a folder the client
// made stays, also while it is empty, as the files do.
TEST_F(ObexFolderServerTest, AnEmptyFolderAClientMadeStaysWithThePhone) {
    ASSERT_EQ(Exchange(Connect(0x2000)).at(0), 0xA0);
    EXPECT_EQ(Exchange(Packet(0x85, {Name("Music")}, {0x00, 0})).at(0), 0xA0);
    const sim::ObexFolderServer::Folder kept = Server->Files();
    EXPECT_EQ(kept.count("Music/"), 1u);
    EXPECT_EQ(kept.count("readme.txt"), 1u);

    Client.Close();
    Server.reset();
    Server = std::make_unique<sim::ObexFolderServer>(Phone, 0, kept);
    Client.Reset(OpenInterface(Phone, 0, 0));
    ASSERT_EQ(Exchange(Connect(0x2000)).at(0), 0xA0);
    const std::string listing = Listing();
    EXPECT_NE(listing.find("<folder name=\"Music\"/>"), std::string::npos) << listing;
    EXPECT_NE(listing.find("<file name=\"readme.txt\" size=\"2\"/>"), std::string::npos);
    EXPECT_EQ(Exchange(Packet(0x85, {Name("Music")}, {0x02, 0})).at(0), 0xA0)
        << "the kept folder is entered without being made again";
    EXPECT_EQ(Server->Files(), kept);
}

TEST_F(ObexFolderServerTest, BadRequestsGetErrorAnswersAndTheSessionGoesOn) {
    const struct {
        const char* What;
        Bytes Request;
        BYTE Answer;
    } cases[] = {
        {"a header that overruns its packet", Bytes{0x83, 0x00, 0x08, 0x01, 0x00, 0x09, 0x00, 0x41}, 0xC0},
        {"a header shorter than its own length field", Bytes{0x82, 0x00, 0x06, 0x48, 0x00, 0x01}, 0xC0},
        {"a connect without its fixed fields", Bytes{0x80, 0x00, 0x05, 0x10, 0x00}, 0xC0},
        {"a setpath without its fixed fields", Bytes{0x85, 0x00, 0x04, 0x00}, 0xC0},
        {"a name that is not UTF-16", Packet(0x83, {Header(0x01, {0xDC, 0x00, 0, 0})}), 0xC0},
        {"a put without a name", Packet(0x82, {Header(EndOfBody, {'x'})}), 0xC0},
        {"an operation it does not know", Packet(0x86, {}), 0xD1},
        {"another service's target", Packet(0x80, {Header(0x46, Bytes(16, 1))}, {0x10, 0, 0x20, 0}), 0xD3},
        {"a length below the packet's own header", Bytes{0x83, 0x00, 0x01}, 0xC0},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(Exchange(entry.Request).at(0), entry.Answer) << entry.What;
        EXPECT_EQ(Exchange(Connect(255)).at(0), 0xA0) << "after " << entry.What;
    }
}

TEST_F(ObexFolderServerTest, ANewOpenStartsANewSession) {
    ASSERT_EQ(Exchange(Connect(255)).at(0), 0xA0);
    ASSERT_EQ(Exchange(Packet(0x85, {Name("Documents")}, {0x02, 0})).at(0), 0xA0);
    // The client leaves in the middle of a request.
    const Bytes half{0x83, 0x00, 0x20, 0x01};
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(Client.get(), half.data(), static_cast<DWORD>(half.size()), &count,
                          nullptr));
    Client.Close();
    Client.Reset(OpenInterface(Phone, 0, 0));
    ASSERT_EQ(Exchange(Connect(255)).at(0), 0xA0);
    EXPECT_NE(Listing().find("<folder name=\"Documents\"/>"), std::string::npos)
        << "the session starts in the root folder";
}

}  // namespace
}  // namespace sim_test
