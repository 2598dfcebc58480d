// The tests' reading of a client's socket (Linux): what came until `count` bytes came, the
// peer closed, or 10 s passed without bytes.
#pragma once

#include <poll.h>

#include <vector>

#include "host/Socket.h"

inline std::vector<BYTE> ReceiveUpTo(CSocket& socket, std::size_t count) {
    std::vector<BYTE> received;
    BYTE chunk[4096];
    while (received.size() < count) {
        pollfd readable{static_cast<int>(socket.Get()), POLLIN, 0};
        if (poll(&readable, 1, 10000) <= 0) break;
        const long got = socket.Receive(chunk, sizeof chunk);
        if (got <= 0) break;
        received.insert(received.end(), chunk, chunk + got);
    }
    return received;
}
