#include "host/SimInput.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "host/Interrupt.h"

bool CSimInput::TakeLine(std::string& line) {
    const std::size_t end = Pending.find('\n');
    if (end == std::string::npos && !(Closed && !Pending.empty())) return false;
    line = Pending.substr(0, end);
    Pending.erase(0, end == std::string::npos ? Pending.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

CSimInput::Event CSimInput::Next(std::optional<Clock::time_point> deadline, std::string& line) {
    for (;;) {
        if (Interrupted()) return Event::Interrupted;
        if (TakeLine(line)) return Event::Line;
        if (Closed && !ClosedTold) {
            ClosedTold = true;
            return Event::InputClosed;
        }
        int timeout = -1;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return Event::TimeUp;
            // Rounded up, so that the wait does not end just before the time.
            timeout = static_cast<int>(left.count()) + 1;
        }
        pollfd ends[2] = {{InterruptDescriptor(), POLLIN, 0},
                          {Closed ? -1 : Descriptor, POLLIN, 0}};
        const int ready = poll(ends, 2, timeout);
        if (ready < 0 && errno != EINTR) return Event::TimeUp;
        if (ready <= 0 || ends[1].revents == 0) continue;
        char buffer[512];
        const ssize_t count = read(Descriptor, buffer, sizeof buffer);
        if (count > 0) {
            Pending.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            // A last line without its newline comes first, then the end.
            Closed = true;
        }
    }
}
