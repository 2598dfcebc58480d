// The seam, both sides: device files and the requests issued on them, as the Win32 layer's
// file calls and the simulated phone driver share them. Implemented by winapi/.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/Machine.h"
#include "winapi/detail/KernelObject.h"
#include "winapi/fileio.h"

namespace sim::detail {
struct InterfaceState;
}

namespace winapi::detail {

// An event referenced when a request starts, as the system references the object behind a
// handle: signalling reaches that object, even after its handle was closed, and never an
// object that was given the handle's value later.
class EventReference {
public:
    EventReference() = default;
    explicit EventReference(HANDLE event);
    // False when the handle named no object.
    bool Valid() const { return Object != nullptr; }
    // Never called with a layer lock held.
    void Set() const;
    void Reset() const;

private:
    std::shared_ptr<KernelObject> Object;
};

// An open device file of one driver interface. Closing its handle cancels every request
// still pending on it.
class DeviceFile final : public KernelObject {
public:
    DeviceFile(DWORD access, DWORD share, bool overlapped)
        : Access(access), Share(share), Overlapped(overlapped) {}
    bool IsSignaled() const override { return Signaled; }
    void OnHandleClosed() override;

    const DWORD Access;
    const DWORD Share;
    const bool Overlapped;
    // Set once by the driver before the handle exists.
    std::shared_ptr<sim::detail::InterfaceState> Interface;
    // The file is signalled when a request on it completes. Guarded by WaitMutex().
    bool Signaled = false;
};

// One read, write or control request, from its start until its completion.
struct IoRequest {
    sim::RequestKind Kind;
    DWORD Code = 0;  // control code
    std::shared_ptr<DeviceFile> File;
    DWORD Thread = 0;  // the issuing thread, for CancelIo
    OVERLAPPED* Overlapped = nullptr;
    BYTE* Output = nullptr;  // read buffer or control output, written at completion
    DWORD OutputLength = 0;
    const BYTE* Data = nullptr;  // bytes to write, read by the driver at completion
    DWORD DataLength = 0;
    std::vector<BYTE> Input;  // control input, copied at the start
    EventReference Event;

    // The outcome, for the issuing thread of a synchronous request.
    std::mutex Lock;
    std::condition_variable Finished;
    bool Done = false;
    DWORD Error = 0;
    DWORD Bytes = 0;
};

// Copies `bytes` of `data` into the request's output (reads and control requests), writes
// status and count into its OVERLAPPED, then signals its event (or its file) and the issuer.
// Called exactly once per request, by whoever took it from the driver's pending list, with
// no layer lock held.
void CompleteRequest(IoRequest& request, DWORD error, const BYTE* data, DWORD bytes);

}  // namespace winapi::detail
