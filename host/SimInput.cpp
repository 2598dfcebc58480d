#include "host/SimInput.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

CSimInput::CSimInput() {
    if (pipe(Wake) != 0) Wake[0] = Wake[1] = -1;
    Reader = std::thread([this] { Read(); });
}

CSimInput::~CSimInput() {
    if (Wake[1] >= 0) {
        const char stop = 0;
        (void)write(Wake[1], &stop, 1);
    }
    Reader.join();
    for (int end : Wake) {
        if (end >= 0) close(end);
    }
}

std::optional<std::string> CSimInput::Next(unsigned milliseconds) {
    std::unique_lock<std::mutex> lock(Lock);
    if (!Arrived.wait_for(lock, std::chrono::milliseconds(milliseconds),
                          [&] { return !Lines.empty(); })) {
        return std::nullopt;
    }
    std::string line = std::move(Lines.front());
    Lines.pop_front();
    return line;
}

void CSimInput::Read() {
    if (Wake[0] < 0) return;
    std::string pending;
    for (;;) {
        pollfd ends[2] = {{STDIN_FILENO, POLLIN, 0}, {Wake[0], POLLIN, 0}};
        if (poll(ends, 2, -1) < 0) continue;
        if (ends[1].revents != 0) return;
        if (ends[0].revents == 0) continue;
        char buffer[512];
        const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
        // At the end of the input the command goes on until Ctrl-C or its time.
        if (count <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(count));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending.erase(0, end + 1);
            std::lock_guard<std::mutex> lock(Lock);
            Lines.push_back(std::move(line));
            Arrived.notify_all();
        }
    }
}
