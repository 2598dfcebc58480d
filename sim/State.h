// Inside the simulated machine: the device tree and the phone driver's state, all guarded by
// the one machine lock. Nothing is called out of the machine (window procedures, phone
// applications, completions, event signals) while the lock is held.
#pragma once

#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/Machine.h"
#include "winapi/detail/DeviceIo.h"

namespace sim::detail {

struct Node {
    std::string InstanceId;
    std::vector<std::string> HardwareIds;
    std::optional<GUID> SetupClass;
    std::optional<std::string> Location;
    PhoneId Phone = 0;  // 0: a device known only by hardware ids
    bool Present = true;
};

// What a host read takes: bytes, or a failure.
struct Chunk {
    std::vector<BYTE> Bytes;
    DWORD Error = 0;
};

struct OpenFile {
    const winapi::detail::DeviceFile* File;
    DWORD Access;
    DWORD Share;
};

struct InterfaceState {
    PhoneId Phone;
    std::size_t Index;
    NodeId Node;
    std::string Path;
    InterfaceSpec Layout;
    bool Active = true;     // listed by SetupAPI and openable
    bool Connected = true;  // the driver accepts requests
    std::deque<Chunk> ToHost;
    std::vector<BYTE> FromHost;
    PhoneApplication Application;
    std::list<std::shared_ptr<winapi::detail::IoRequest>> Pending;
    std::vector<OpenFile> Files;
};

struct RemovalRegistration {
    const winapi::detail::DeviceFile* File;
    winapi::detail::EventReference Event;
};

struct Phone {
    PhoneSpec Layout;
    NodeId Parent;
    std::vector<std::shared_ptr<InterfaceState>> Interfaces;
    bool Connected = true;
    std::vector<RemovalRegistration> Removal;
};

struct MachineState {
    std::mutex Lock;
    // Notified on every change a test may wait for (pending requests, written bytes).
    std::condition_variable Changed;
    std::map<NodeId, Node> Nodes;  // enumeration order is creation order
    std::vector<std::shared_ptr<InterfaceState>> Interfaces;
    std::map<PhoneId, Phone> Phones;
    std::vector<std::pair<GUID, DWORD>> ClassDevsErrors;
    std::size_t OpenFileCount = 0;  // device files with a live handle, across resets
    NodeId NextNode = 1;
    PhoneId NextPhone = 1;
    DWORD BroadcastTimeout = 5000;
};

MachineState& Machine();

// Machine lock held. Throw std::out_of_range for an unknown phone or interface.
Phone& PhoneOf(MachineState& machine, PhoneId phone);
InterfaceState& InterfaceOf(MachineState& machine, PhoneId phone, std::size_t index);

// Takes every pending request of the interface. Machine lock held.
std::vector<std::shared_ptr<winapi::detail::IoRequest>> TakePending(InterfaceState& state);
// Takes the request off its pending list; false when another party completes it. Takes the
// machine lock.
bool TakeRequest(const std::shared_ptr<winapi::detail::IoRequest>& request);

}  // namespace sim::detail
