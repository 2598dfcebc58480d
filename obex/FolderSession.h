// A phone's "OBEX File Transfer" application without a transport: an OBEX server with an
// in-memory folder tree, fed the bytes a client writes and giving back whole answers. It
// answers the folder-browsing target as phones do for stock clients: connect, folder
// listings, get (the last packet carries End-of-Body), put (also an empty final End-of-Body,
// and a put without body deletes), setpath into, out of and up to the root folder (creating a
// folder unless told not to), abort and disconnect. A request it cannot parse gets Bad
// Request, one it does not know Not Implemented; neither ends the session. Needs no library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace obex_folder {

// Thread-safe: requests are answered one at a time.
class FolderSession {
public:
    using Bytes = std::vector<std::uint8_t>;
    // Files by path from the root folder ("Documents/notes.txt"); folders are the paths'
    // leading parts, and those made by setpath, kept as a path with a trailing slash and no
    // bytes ("Music/"), so that an empty folder survives as its files do.
    using Folder = std::map<std::string, Bytes>;
    // The folder-browsing service's target, F9EC7BC4-953C-11D2-984E-525400DC9E09.
    static const std::array<std::uint8_t, 16> FolderBrowsingTarget;
    // Answers are cut to the client's packet size and to this one.
    static constexpr std::size_t MaxPacket = 0x2000;

    explicit FolderSession(Folder folder);
    ~FolderSession();
    FolderSession(const FolderSession&) = delete;
    FolderSession& operator=(const FolderSession&) = delete;

    // Takes the bytes a client wrote; returns the answers to the requests they complete, in
    // order (the start of a request not yet whole is kept for the next bytes).
    std::vector<Bytes> Take(const std::uint8_t* data, std::size_t length);
    // A new client: the bytes and the operation the last one left unfinished are dropped; the
    // files stay.
    void Restart();
    // The files now, with what was put, and the folders made (with their trailing slash).
    Folder Files() const;

    struct State;

private:
    std::unique_ptr<State> Shared;
};

}  // namespace obex_folder
