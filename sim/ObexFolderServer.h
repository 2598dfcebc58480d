// A phone's "OBEX File Transfer" application: an OBEX server with an in-memory folder tree
// on one interface's byte pipe. It answers the folder-browsing target as phones do for stock
// clients: connect, folder listings, get (the last packet carries End-of-Body), put (also an
// empty final End-of-Body, and a put without body deletes), setpath into, out of and up to the
// root folder (creating a folder unless told not to), abort and disconnect. A request it
// cannot parse gets Bad Request, one it does not know Not Implemented; neither ends the
// session.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/Machine.h"

namespace sim {

class ObexFolderServer {
public:
    // Files by path from the root folder ("Documents/notes.txt"); folders are the paths'
    // leading parts, and those made by setpath.
    using Folder = std::map<std::string, std::vector<BYTE>>;
    // The folder-browsing service's target, F9EC7BC4-953C-11D2-984E-525400DC9E09.
    static const std::array<BYTE, 16> FolderBrowsingTarget;
    // Answers are cut to the client's packet size and to this one.
    static constexpr std::size_t MaxPacket = 0x2000;

    // Serves `folder` on the interface at once. Requests are answered on the thread that
    // completes the host's write, one at a time; a new open of the interface starts a new
    // session (the bytes of a request cut off by the last client are dropped).
    ObexFolderServer(PhoneId phone, std::size_t interfaceIndex, Folder folder);
    // Takes the application off the pipe; once it returns no request is being answered.
    ~ObexFolderServer();
    ObexFolderServer(const ObexFolderServer&) = delete;
    ObexFolderServer& operator=(const ObexFolderServer&) = delete;

    // The files now, with what was put; any thread.
    Folder Files() const;

    struct State;

private:
    const PhoneId Phone;
    const std::size_t Interface;
    std::shared_ptr<State> Shared;
};

}  // namespace sim
