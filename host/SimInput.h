// Linux build: the lines a user types to `usbmm sim`, read on the host's main thread in one
// wait with Ctrl-C and the command's time, so that the command sleeps until one of them
// comes.
#pragma once

#include <chrono>
#include <optional>
#include <string>

class CSimInput {
public:
    using Clock = std::chrono::steady_clock;
    enum class Event {
        Line,         // a line came (the last one may lack its newline)
        InputClosed,  // the input ended (once); it is not read any more
        Interrupted,  // Ctrl-C
        TimeUp,
    };

    // `descriptor`: the input, standard input by default.
    explicit CSimInput(int descriptor = 0) : Descriptor(descriptor) {}

    // Host's main thread: waits for the next line, the end of the input, Ctrl-C or
    // `deadline` (none: no limit). A line is put in `line`, without its end ("\n" or
    // "\r\n").
    Event Next(std::optional<Clock::time_point> deadline, std::string& line);

private:
    // A whole line from what was read, if one is there (any line at the end).
    bool TakeLine(std::string& line);

    const int Descriptor;
    bool Closed = false;      // the input ended
    bool ClosedTold = false;  // ... and Next said so
    std::string Pending;  // read, not yet a whole line
};
