// A phone's "OBEX File Transfer" application on one interface of a simulated phone: the OBEX
// folder server (obex/FolderSession.h) on the interface's byte pipe.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "obex/FolderSession.h"
#include "sim/Machine.h"

namespace sim {

class ObexFolderServer {
public:
    using Folder = obex_folder::FolderSession::Folder;
    static constexpr const std::array<BYTE, 16>& FolderBrowsingTarget =
        obex_folder::FolderSession::FolderBrowsingTarget;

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
