/*
 * Answers OBEX requests against a file tree held in memory. Take appends the client's bytes to an
 * inbox, AnswerRequests cuts whole packets off its front, and Answer passes each by its opcode to
 * the connect, setpath, get or put code, which builds one reply. Gets and puts can span several
 * packets, so their name, type, body and progress stay in State between calls until EndOperation
 * clears them. Serving is held for the whole of Take and guards this session state; Lock is taken
 * inside it, just around uses of the tree, so Files can run while a request is being answered.
 */
#include "obex/FolderSession.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "obex/ObexHeaders.h"

namespace obex_folder {

const std::array<std::uint8_t, 16> FolderSession::FolderBrowsingTarget = {
    0xF9, 0xEC, 0x7B, 0xC4, 0x95, 0x3C, 0x11, 0xD2, 0x98, 0x4E, 0x52, 0x54, 0x00, 0xDC, 0x9E, 0x09};

namespace {

using BYTE = std::uint8_t;
using Bytes = std::vector<BYTE>;

namespace opcode {
// Marks the last request packet of a get or put. Answer accepts those two with and without it
// (0x03 and 0x83, 0x02 and 0x82); the other opcodes match only as whole bytes.
constexpr BYTE Final = 0x80;
constexpr BYTE Connect = 0x80;
constexpr BYTE Disconnect = 0x81;
constexpr BYTE Put = 0x02;
constexpr BYTE Get = 0x03;
constexpr BYTE SetPath = 0x85;
constexpr BYTE Abort = 0xFF;
}  // namespace opcode

namespace response {
constexpr BYTE Continue = 0x90;
constexpr BYTE Success = 0xA0;
constexpr BYTE BadRequest = 0xC0;
constexpr BYTE Forbidden = 0xC3;
constexpr BYTE NotFound = 0xC4;
constexpr BYTE NotImplemented = 0xD1;
constexpr BYTE ServiceUnavailable = 0xD3;
}  // namespace response

constexpr BYTE ObexVersion = 0x10;
// Constant because a State holds one session. It is sent only in the reply to a connect that names
// the folder-browsing target.
constexpr std::uint32_t ConnectionId = 1;
// setpath flags: go to the parent first; do not create a missing folder.
constexpr BYTE SetPathBackup = 0x01;
constexpr BYTE SetPathNoCreate = 0x02;

struct Header {
    BYTE Id;
    Bytes Value;  // a text without its length; a number's 1 or 4 bytes as sent
};

// The headers from `at` to the packet's end; none when one overruns or is cut short.
std::optional<std::vector<Header>> ParseHeaders(const Bytes& packet, std::size_t at) {
    std::vector<Header> headers;
    while (at < packet.size()) {
        const BYTE id = packet[at];
        std::size_t size;
        std::size_t start;
        // The top two bits of the identifier tell how the value is sent: 0x00 and 0x40 carry a
        // two-byte big-endian length, 0x80 a single byte, 0xC0 four bytes.
        switch (id & 0xC0) {
            case 0x00:
            case 0x40:
                if (at + 3 > packet.size()) return std::nullopt;
                size = (static_cast<std::size_t>(packet[at + 1]) << 8) | packet[at + 2];
                // The sent length counts the identifier and the length itself, so 3 means an empty
                // value. A smaller one would wrap around in the subtraction below.
                if (size < 3) return std::nullopt;
                start = at + 3;
                size -= 3;
                break;
            case 0x80:
                start = at + 1;
                size = 1;
                break;
            default:
                start = at + 1;
                size = 4;
                break;
        }
        // Checked before the copy, so that the iterators below stay within the packet whatever
        // length was sent.
        if (start + size > packet.size()) return std::nullopt;
        headers.push_back({id, Bytes(packet.begin() + static_cast<std::ptrdiff_t>(start),
                                     packet.begin() + static_cast<std::ptrdiff_t>(start + size))});
        at = start + size;
    }
    return headers;
}

// A Name header's UTF-16 (big-endian, up to its 0 character) as UTF-8; none when it is not
// well formed.
std::optional<std::string> NameText(const Bytes& value) {
    std::string name;
    // Steps by whole 16-bit units; an odd byte at the end is ignored. An empty value gives an
    // empty name, which is not the same as none: SetPath takes it for the root.
    for (std::size_t at = 0; at + 1 < value.size(); at += 2) {
        unsigned code = (value[at] << 8) | value[at + 1];
        if (code == 0) break;
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (at + 3 >= value.size()) return std::nullopt;
            const unsigned low = (value[at + 2] << 8) | value[at + 3];
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            // The extra step of 2 skips the low half, which on its own is refused below.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            at += 2;
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return std::nullopt;
        }
        // UTF-8 in one to four bytes, by the size of the code: 0xE9 takes the second branch and
        // becomes C3 A9, 0x1F600 the last and becomes F0 9F 98 80.
        if (code < 0x80) {
            name += static_cast<char>(code);
        } else if (code < 0x800) {
            name += static_cast<char>(0xC0 | (code >> 6));
            name += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            name += static_cast<char>(0xE0 | (code >> 12));
            name += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            name += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            name += static_cast<char>(0xF0 | (code >> 18));
            name += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            name += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            name += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return name;
}

// Escapes a name for the double-quoted attributes that Listing writes; the single quote can stay
// as it is there.
std::string XmlText(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            default: escaped += c; break;
        }
    }
    return escaped;
}

// A response packet under construction.
class Packet {
public:
    // The two zeros hold the place of the packet's length, which Done fills in once the size is
    // known.
    explicit Packet(BYTE code) : Bytes_{code, 0, 0} {}
    void Raw(std::initializer_list<BYTE> bytes) { Bytes_.insert(Bytes_.end(), bytes); }
    // Adds a header with a two-byte length that includes its own three bytes: the 16-byte Who
    // value is sent with length 19. The caller keeps size + 3 within 16 bits; NextGetAnswer does
    // so through its packet limit.
    void AddBytes(BYTE id, const BYTE* data, std::size_t size) {
        const std::size_t length = size + 3;
        Raw({id, static_cast<BYTE>(length >> 8), static_cast<BYTE>(length & 0xFF)});
        Bytes_.insert(Bytes_.end(), data, data + size);
    }
    void AddNumber(BYTE id, std::uint32_t value) {
        Raw({id, static_cast<BYTE>(value >> 24), static_cast<BYTE>(value >> 16),
             static_cast<BYTE>(value >> 8), static_cast<BYTE>(value)});
    }
    std::size_t Size() const { return Bytes_.size(); }
    // Writes the total length, big-endian, over the placeholder and moves the bytes out, so a
    // Packet is finished once and not used afterwards.
    Bytes Done() {
        Bytes_[1] = static_cast<BYTE>(Bytes_.size() >> 8);
        Bytes_[2] = static_cast<BYTE>(Bytes_.size() & 0xFF);
        return std::move(Bytes_);
    }

private:
    Bytes Bytes_;
};

// An answer without headers: Success is the three bytes A0 00 03.
Bytes Reply(BYTE code) {
    return Packet(code).Done();
}

}  // namespace

// The folder and the session.
struct FolderSession::State {
    mutable std::mutex Lock;  // guards Files and Folders; never held across a send
    Folder Files;
    std::set<std::string> Folders;  // made by setpath, by path

    // The session: one request answered at a time, under Serving.
    std::mutex Serving;
    Bytes Inbox;                      // the start of a request not yet whole
    std::size_t ClientMax = 255;      // the client's packet size, from its connect
    std::string Current;              // the folder's path, "" for the root
    enum class Operation { None, Get, Put } Doing = Operation::None;
    std::optional<std::string> Name;  // of the operation in progress
    std::string Type;
    Bytes Body;                       // put: received; get: to send
    std::size_t Sent = 0;             // get: bytes of Body sent
    bool Answering = false;           // get: the answer has begun
    bool HadBody = false;             // put: a Body or End-of-Body came

    // Leaves Files and Folders alone. The packet size returns to 255 until the next client's
    // connect announces its own.
    void NewSession() {
        Inbox.clear();
        ClientMax = 255;
        Current.clear();
        EndOperation();
    }
    // Clears only what belongs to a get or put; the current folder, the packet size and the inbox
    // stay. What is needed after the call has to be taken out first, as PutPacket does with the
    // body.
    void EndOperation() {
        Doing = Operation::None;
        Name.reset();
        Type.clear();
        Body.clear();
        Sent = 0;
        Answering = false;
        HadBody = false;
    }
    // A packet of `operation`: one of another kind ends what was in progress.
    void Continue(Operation operation) {
        // A further packet of the same kind keeps the name, type and body gathered so far; this is
        // what lets a request span packets.
        if (Doing == operation) return;
        EndOperation();
        Doing = operation;
    }
    // Between 255 and MaxPacket, since Connect never stores less than 255. NextGetAnswer relies on
    // that lower bound when it subtracts its header sizes.
    std::size_t PacketLimit() const { return std::min(ClientMax, FolderSession::MaxPacket); }

    // The path of `name` in the current folder; none for a name that leaves it or is empty.
    std::optional<std::string> PathOf(const std::string& name) const {
        if (name.empty() || name.find('\\') != std::string::npos) return std::nullopt;
        std::string path = Current;
        std::size_t at = 0;
        // Runs once more when a slash ends the name, so "a/" yields an empty last part and is
        // refused, as "/a" and "a//b" are. In folder "x", the name "a/b" gives "x/a/b".
        while (at <= name.size()) {
            const std::size_t slash = std::min(name.find('/', at), name.size());
            const std::string part = name.substr(at, slash - at);
            if (part.empty() || part == "." || part == "..") return std::nullopt;
            path += (path.empty() ? "" : "/") + part;
            at = slash + 1;
        }
        return path;
    }
    // Lock held.
    bool FolderExists(const std::string& path) const {
        // The root always exists. Other folders exist by being in Folders or merely by having
        // something beneath them, so both collections are searched.
        if (path.empty() || Folders.count(path) != 0) return true;
        // The slash keeps a neighbour with a longer name from matching: "Mus" is not a folder just
        // because "Music/a" is a file.
        const std::string prefix = path + "/";
        const auto inside = [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; };
        for (const auto& [file, bytes] : Files) {
            if (inside(file)) return true;
        }
        for (const std::string& folder : Folders) {
            if (inside(folder)) return true;
        }
        return false;
    }
    // Lock held.
    std::string Listing() const {
        const std::string prefix = Current.empty() ? "" : Current + "/";
        std::set<std::string> folders;
        std::map<std::string, std::size_t> files;
        const auto take = [&](const std::string& path, std::optional<std::size_t> size) {
            // Skips entries outside the current folder, and a path equal to the prefix, which
            // would be listed with an empty name.
            if (path.rfind(prefix, 0) != 0 || path.size() == prefix.size()) return;
            const std::string rest = path.substr(prefix.size());
            const std::size_t slash = rest.find('/');
            // Something deeper shows only its first part: at the root "Documents/notes.txt" lists
            // the folder "Documents", inside Documents the file "notes.txt". The set merges the
            // many entries that name one folder.
            if (slash != std::string::npos) {
                folders.insert(rest.substr(0, slash));
            } else if (size) {
                files[rest] = *size;
            } else {
                folders.insert(rest);
            }
        };
        for (const auto& [path, bytes] : Files) take(path, bytes.size());
        for (const std::string& path : Folders) take(path, std::nullopt);
        std::string xml =
            "<?xml version=\"1.0\"?>\n<!DOCTYPE folder-listing SYSTEM "
            "\"obex-folder-listing.dtd\">\n<folder-listing version=\"1.0\">\n";
        if (!Current.empty()) xml += "  <parent-folder/>\n";
        for (const std::string& folder : folders) {
            xml += "  <folder name=\"" + XmlText(folder) + "\"/>\n";
        }
        for (const auto& [file, size] : files) {
            xml += "  <file name=\"" + XmlText(file) + "\" size=\"" + std::to_string(size) +
                   "\"/>\n";
        }
        return xml + "</folder-listing>\n";
    }

    Bytes Answer(const Bytes& packet);
    Bytes Connect(const Bytes& packet);
    Bytes SetPath(const Bytes& packet);
    Bytes GetPacket(bool final, const std::vector<Header>& headers);
    Bytes PutPacket(bool final, const std::vector<Header>& headers);
    Bytes NextGetAnswer();
};

Bytes FolderSession::State::Answer(const Bytes& packet) {
    // AnswerRequests passes only packets of at least 3 bytes, so the opcode is there and the
    // headers of a get or put can start at offset 3.
    const BYTE code = packet[0];
    switch (code) {
        case opcode::Connect:
            return Connect(packet);
        case opcode::Disconnect:
            Current.clear();
            EndOperation();
            return Reply(response::Success);
        case opcode::Abort:
            EndOperation();
            return Reply(response::Success);
        // A setpath drops a get or put left unfinished, even when the setpath itself is then
        // refused.
        case opcode::SetPath:
            EndOperation();
            return SetPath(packet);
        case opcode::Get:
        case opcode::Get | opcode::Final:
        case opcode::Put:
        case opcode::Put | opcode::Final: {
            const std::optional<std::vector<Header>> headers = ParseHeaders(packet, 3);
            if (!headers) {
                EndOperation();
                return Reply(response::BadRequest);
            }
            const bool final = (code & opcode::Final) != 0;
            return (code & 0x7F) == opcode::Get ? GetPacket(final, *headers)
                                                : PutPacket(final, *headers);
        }
        default:
            EndOperation();
            return Reply(response::NotImplemented);
    }
}

Bytes FolderSession::State::Connect(const Bytes& packet) {
    EndOperation();
    Current.clear();
    // The opcode and length are followed by the version, the flags and the client's packet size in
    // bytes 5 and 6; the headers start at 7.
    if (packet.size() < 7) return Reply(response::BadRequest);
    const std::optional<std::vector<Header>> headers = ParseHeaders(packet, 7);
    if (!headers) return Reply(response::BadRequest);
    // Bytes 04 00 give 1024; anything under 255 is raised to 255, which PacketLimit's users count
    // on.
    ClientMax = std::max<std::size_t>(255, (static_cast<std::size_t>(packet[5]) << 8) | packet[6]);
    // Three states: no Target header leaves it empty and the connect is accepted without Who and
    // Connection; a matching target adds both; another one is refused below. The comparison with
    // false does not hold for an empty value.
    std::optional<bool> targeted;
    for (const Header& header : *headers) {
        if (header.Id == header::Target) {
            targeted = header.Value.size() == FolderBrowsingTarget.size() &&
                       std::memcmp(header.Value.data(), FolderBrowsingTarget.data(),
                                   FolderBrowsingTarget.size()) == 0;
        }
    }
    if (targeted == false) return Reply(response::ServiceUnavailable);
    Packet reply(response::Success);
    reply.Raw({ObexVersion, 0, static_cast<BYTE>(MaxPacket >> 8),
               static_cast<BYTE>(MaxPacket & 0xFF)});
    if (targeted) {
        reply.AddBytes(header::Who, FolderBrowsingTarget.data(), FolderBrowsingTarget.size());
        reply.AddNumber(header::Connection, ConnectionId);
    }
    return reply.Done();
}

Bytes FolderSession::State::SetPath(const Bytes& packet) {
    // Flags and a constants byte follow the length, so the headers start at 5.
    if (packet.size() < 5) return Reply(response::BadRequest);
    const BYTE flags = packet[3];
    const std::optional<std::vector<Header>> headers = ParseHeaders(packet, 5);
    if (!headers) return Reply(response::BadRequest);
    std::optional<std::string> name;
    for (const Header& header : *headers) {
        if (header.Id == header::Name) {
            name = NameText(header.Value);
            if (!name) return Reply(response::BadRequest);
        }
    }
    // The new folder is worked out here and stored in Current only at the end, so a refused
    // setpath leaves the client where it was.
    std::string target = Current;
    if (flags & SetPathBackup) {
        // The root has no parent. Otherwise the last part is cut off: "a/b" becomes "a", and "a"
        // becomes the root. A name sent along is then resolved from there, so backup with "c" in
        // "a/b" leads to "a/c".
        if (target.empty()) return Reply(response::NotFound);
        const std::size_t slash = target.rfind('/');
        target = slash == std::string::npos ? "" : target.substr(0, slash);
    } else if (!name || name->empty()) {
        // No name, or an empty one: the root folder.
        Current.clear();
        return Reply(response::Success);
    }
    if (name && !name->empty()) {
        // PathOf resolves against Current, so Current is set to the target for the call and put
        // back before any return.
        const std::string saved = Current;
        Current = target;
        const std::optional<std::string> path = PathOf(*name);
        Current = saved;
        if (!path) return Reply(response::BadRequest);
        std::lock_guard<std::mutex> lock(Lock);
        // A path is never made a folder while a file has it; PutPacket keeps the same rule from
        // the other side.
        if (Files.count(*path) != 0) return Reply(response::Forbidden);
        if (!FolderExists(*path)) {
            if (flags & SetPathNoCreate) return Reply(response::NotFound);
            Folders.insert(*path);
        }
        target = *path;
    }
    Current = target;
    return Reply(response::Success);
}

Bytes FolderSession::State::GetPacket(bool final, const std::vector<Header>& headers) {
    Continue(Operation::Get);
    for (const Header& header : headers) {
        if (header.Id == header::Name) {
            Name = NameText(header.Value);
            if (!Name) {
                EndOperation();
                return Reply(response::BadRequest);
            }
        } else if (header.Id == header::Type) {
            // The value may come with or without an ending NUL; cutting at the first one lets the
            // comparison with the listing type match either way.
            Type.assign(header.Value.begin(), header.Value.end());
            Type.resize(std::strlen(Type.c_str()));
        }
    }
    // Until the final packet the headers are only gathered. Once the answer has begun, each
    // further get packet, final or not, fetches the next piece.
    if (!final && !Answering) return Reply(response::Continue);
    if (!Answering) {
        std::lock_guard<std::mutex> lock(Lock);
        if (Type == "x-obex/folder-listing") {
            if (Name && !Name->empty()) {
                const std::optional<std::string> path = PathOf(*Name);
                if (!path || !FolderExists(*path)) {
                    EndOperation();
                    return Reply(path ? response::NotFound : response::BadRequest);
                }
                // Listing reads Current, so the named folder stands in for it during the call.
                // Serving keeps other requests from seeing the change.
                const std::string saved = Current;
                Current = *path;
                const std::string xml = Listing();
                Current = saved;
                Body.assign(xml.begin(), xml.end());
            } else {
                const std::string xml = Listing();
                Body.assign(xml.begin(), xml.end());
            }
        } else {
            const std::optional<std::string> path = Name ? PathOf(*Name) : std::nullopt;
            const auto file = path ? Files.find(*path) : Files.end();
            if (file == Files.end()) {
                EndOperation();
                return Reply(Name && !path ? response::BadRequest : response::NotFound);
            }
            // A copy, because NextGetAnswer reads Body after Lock is released, and over several
            // requests.
            Body = file->second;
        }
        Answering = true;
    }
    return NextGetAnswer();
}

Bytes FolderSession::State::NextGetAnswer() {
    const std::size_t limit = PacketLimit();
    // The Length header takes 5 bytes and goes out only once. With a limit of 255 the first answer
    // has room for 255 - 3 - 5 - 3 = 244 bytes, later ones for 249. A body of 300 is sent as 244
    // with Continue, then 56 with Success.
    const bool first = Sent == 0;
    // Code, length, a Length header on the first answer, and the body header's own three.
    const std::size_t room = limit - 3 - (first ? 5 : 0) - 3;
    const std::size_t left = Body.size() - Sent;
    // A body that exactly fills the room is already the last piece. An empty one is also answered
    // at once, with Length 0 and an empty End-of-Body.
    const bool last = left <= room;
    Packet reply(last ? response::Success : response::Continue);
    if (first) reply.AddNumber(header::Length, static_cast<std::uint32_t>(Body.size()));
    const std::size_t count = last ? left : room;
    reply.AddBytes(last ? header::EndOfBody : header::Body, Body.data() + Sent, count);
    Sent += count;
    // The reply holds its own copy of the bytes, so Body can be cleared before it is returned.
    if (last) EndOperation();
    return reply.Done();
}

Bytes FolderSession::State::PutPacket(bool final, const std::vector<Header>& headers) {
    Continue(Operation::Put);
    for (const Header& header : headers) {
        if (header.Id == header::Name) {
            Name = NameText(header.Value);
            if (!Name) {
                EndOperation();
                return Reply(response::BadRequest);
            }
        } else if (header.Id == header::Body || header.Id == header::EndOfBody) {
            // Body and End-of-Body are collected alike; what ends the put is the final bit of the
            // packet, not the kind of header.
            Body.insert(Body.end(), header.Value.begin(), header.Value.end());
            HadBody = true;
        }
    }
    if (!final) return Reply(response::Continue);
    const std::optional<std::string> path = Name ? PathOf(*Name) : std::nullopt;
    // Taken out before EndOperation clears them. An empty End-of-Body still sets the flag, so it
    // stores an empty file and is not taken for a delete.
    const bool store = HadBody;
    Bytes body = std::move(Body);
    EndOperation();
    if (!path) return Reply(response::BadRequest);
    std::lock_guard<std::mutex> lock(Lock);
    if (!store) {
        // A put without a body deletes the file, or an empty folder.
        if (Files.erase(*path) != 0) return Reply(response::Success);
        if (Folders.count(*path) != 0 && FolderExists(*path)) {
            const std::string prefix = *path + "/";
            for (const auto& [file, bytes] : Files) {
                if (file.rfind(prefix, 0) == 0) return Reply(response::Forbidden);
            }
            Folders.erase(*path);
            return Reply(response::Success);
        }
        return Reply(response::NotFound);
    }
    // A file may not take the path of a folder, including one that exists only through the files
    // in it. An existing file is replaced whole.
    if (FolderExists(*path)) return Reply(response::Forbidden);
    Files[*path] = std::move(body);
    return Reply(response::Success);
}

namespace {

// The whole requests at the start of `inbox`, taken off it, and the answers to them. A
// length below 3 can never end a request: the bytes are dropped with a Bad Request.
std::vector<Bytes> AnswerRequests(FolderSession::State& state) {
    std::vector<Bytes> answers;
    Bytes& inbox = state.Inbox;
    // One write may bring several requests or just part of one. Three bytes are enough to read the
    // length, which counts the whole packet, opcode included.
    while (inbox.size() >= 3) {
        const std::size_t length = (static_cast<std::size_t>(inbox[1]) << 8) | inbox[2];
        if (length < 3) {
            inbox.clear();
            state.EndOperation();
            answers.push_back(Reply(response::BadRequest));
            break;
        }
        // The rest has not arrived; the bytes stay in the inbox for the next Take.
        if (inbox.size() < length) break;
        const Bytes packet(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(length));
        inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(length));
        answers.push_back(state.Answer(packet));
    }
    return answers;
}

}  // namespace

FolderSession::FolderSession(Folder folder) : Shared(std::make_unique<State>()) {
    // Keys with a trailing slash are folders and lose it here, since State compares folder paths
    // without one: "Music/" is kept as "Music". A lone "/" is the root, which needs no entry.
    for (auto& [path, bytes] : folder) {
        if (!path.empty() && path.back() == '/') {
            if (path.size() > 1) Shared->Folders.insert(path.substr(0, path.size() - 1));
        } else {
            Shared->Files.emplace(path, std::move(bytes));
        }
    }
}

// Defined here, where State is complete; the unique_ptr could not delete it in the header.
FolderSession::~FolderSession() = default;

std::vector<FolderSession::Bytes> FolderSession::Take(const std::uint8_t* data,
                                                      std::size_t length) {
    // Held until all the answers are built, so bytes from two threads cannot mix within one call's
    // requests. Lock is taken after Serving, never the other way round.
    std::lock_guard<std::mutex> serving(Shared->Serving);
    Shared->Inbox.insert(Shared->Inbox.end(), data, data + length);
    return AnswerRequests(*Shared);
}

void FolderSession::Restart() {
    std::lock_guard<std::mutex> serving(Shared->Serving);
    Shared->NewSession();
}

FolderSession::Folder FolderSession::Files() const {
    std::lock_guard<std::mutex> lock(Shared->Lock);
    Folder files = Shared->Files;
    // Puts the slash back, so the result can be given to the constructor of a new session. It
    // cannot collide with a file, as neither the constructor nor PathOf lets a file path end in a
    // slash.
    for (const std::string& folder : Shared->Folders) files.emplace(folder + "/", Bytes());
    return files;
}

}  // namespace obex_folder
