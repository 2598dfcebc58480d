// A byte pipe for the file conformance tests. The near end is a device-style file opened
// with CreateFileA, as the module opens a phone interface; the far end is driven directly.
// On Windows it is a named pipe; on Linux an interface of a simulated phone. The test bodies
// see only this class.
#pragma once

#include <string>

#include "platform/win32.h"

class ConformancePipe {
public:
    // Opens the near end with these CreateFileA flags (FILE_FLAG_OVERLAPPED or 0).
    explicit ConformancePipe(DWORD flags = FILE_FLAG_OVERLAPPED);
    ~ConformancePipe();
    ConformancePipe(const ConformancePipe&) = delete;
    ConformancePipe& operator=(const ConformancePipe&) = delete;

    HANDLE Near() const { return NearEnd; }
    // Closes the near end early (the destructor then leaves it alone).
    void CloseNear();
    // Bytes for the near end to read; returns once they are on their way.
    void FarSend(const std::string& bytes);
    // Waits until `count` bytes written at the near end arrived, and returns them.
    std::string FarReceive(std::size_t count);

private:
    HANDLE NearEnd = INVALID_HANDLE_VALUE;
#ifdef _WIN32
    HANDLE FarEnd = INVALID_HANDLE_VALUE;
#else
    unsigned Phone = 0;
#endif
};
