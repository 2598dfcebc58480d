// Linux build: the lines a user types to `usbmm sim`, read on a thread of their own so that
// the command can also end on Ctrl-C or at its time.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class CSimInput {
public:
    // Starts reading standard input.
    CSimInput();
    // Stops the reader (also while it waits for a line) and joins it.
    ~CSimInput();
    CSimInput(const CSimInput&) = delete;
    CSimInput& operator=(const CSimInput&) = delete;

    // The next line, waiting up to `milliseconds`; none when none came. Host's main thread.
    std::optional<std::string> Next(unsigned milliseconds);

private:
    void Read();  // the reader thread

    int Wake[2] = {-1, -1};  // a pipe whose write end ends the reader's wait
    std::mutex Lock;
    std::condition_variable Arrived;
    std::deque<std::string> Lines;  // under Lock
    std::thread Reader;
};
