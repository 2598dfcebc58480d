// Inside the simulated machine: the device tree and the phone driver's state, all guarded by
// the one machine lock. Nothing is called out of the machine (window procedures, phone
// applications, completions, event signals) while the lock is held.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "seam/DeviceIo.h"
#include "seam/DeviceTree.h"
#include "sim/Machine.h"

namespace sim::detail {

// A node's and an interface's fields that sets list (Present, SetupClass, Active) change only
// with TreeChanged.
struct Node {
    std::string InstanceId;
    std::vector<std::string> HardwareIds;
    std::optional<GUID> SetupClass;
    std::optional<std::string> Location;
    PhoneId Phone = 0;  // 0: a device known only by hardware ids
    bool Present = true;
    unsigned Replacements = 0;  // kept by PutNode: how often a node took this one's place
};

// What a host read takes: bytes, or a failure.
struct Chunk {
    std::vector<BYTE> Bytes;
    DWORD Error = 0;
    std::size_t Taken = 0;  // bytes that reads took from the front already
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
    bool Started = false;   // its function started: the interface is in the tree
    bool Active = false;    // listed by SetupAPI and openable
    bool Connected = true;  // the driver accepts requests
    std::deque<Chunk> ToHost;
    std::vector<BYTE> FromHost;
    PhoneApplication Application;
    std::list<std::shared_ptr<winapi::detail::IoRequest>> Pending;
    // Pending requests answered when cancelled (Answer::WhenCancelled): how each finishes.
    std::map<const winapi::detail::IoRequest*, std::function<void()>> AnsweredOnCancel;
    std::vector<OpenFile> Files;
    std::size_t Opens = 0;  // successful opens so far
};

// The driver keeps the handle value it was given and looks it up when the phone leaves, so
// an event closed while its registration lives lets the driver reach whatever object takes
// the value next.
struct RemovalRegistration {
    const winapi::detail::DeviceFile* File;
    HANDLE Value;
};

struct Phone {
    PhoneSpec Layout;
    NodeId Parent = 0;
    std::vector<std::shared_ptr<InterfaceState>> Interfaces;  // in layout order, started or not
    bool Connected = true;
    std::vector<RemovalRegistration> Removal;
    bool Starting = false;    // its plug still starts interfaces one by one
    bool Announcing = false;  // a start's broadcasts are under way: an unplug waits for them
    std::thread::id Starter;  // the thread that starts them
    // Preparation events that the driver signals once every interface started.
    std::vector<winapi::detail::EventReference> AwaitingStart;
};

// The device tree's lookups, kept by PutNode, PutInterface and ClearDeviceTree so that each
// takes constant time: nodes by id and by instance id, interfaces by path, and each node's
// interfaces (an interface's parent is its node) in machine order. Instance ids and paths are
// keyed without case, as Windows compares them.
// An interface of a node, with its class at hand for the sets that choose by class.
struct NodeInterface {
    GUID InterfaceClass;
    std::shared_ptr<InterfaceState> State;
};

struct NodeSlot {
    Node* Entry = nullptr;  // into MachineState::Nodes; null: no node has the id
    std::vector<NodeInterface> Interfaces;  // in machine order
};

struct DeviceIndex {
    // At id - FirstNode: ids are given in rising order, so the slots are in machine order.
    std::vector<NodeSlot> NodesById;
    NodeId FirstNode = 0;
    std::unordered_map<std::string, NodeId> NodesByInstance;
    std::unordered_map<std::string, std::shared_ptr<InterfaceState>> InterfacesByPath;
};

// A set's members as made at one state of the tree, shared by the sets made with the same
// query until the tree changes. The query is the class (or none), the enumerator (or none) and
// the flags that choose members.
struct SharedSnapshot {
    std::optional<GUID> ClassGuid;
    std::optional<std::string> Enumerator;
    DWORD Flags;
    std::shared_ptr<const Snapshot> Members;
};

struct MachineState {
    std::mutex Lock;
    // Notified on every change a test may wait for (pending requests, written bytes).
    std::condition_variable Changed;
    // Changed only through PutNode, PutInterface and ClearDeviceTree, which keep Index.
    std::map<NodeId, Node> Nodes;  // enumeration order is creation order
    std::vector<std::shared_ptr<InterfaceState>> Interfaces;
    DeviceIndex Index;
    // Dropped by TreeChanged; a few queries at most.
    std::vector<SharedSnapshot> Snapshots;
    // Plugged phones. An unplugged phone's interfaces stay in Interfaces, as removed ones,
    // until an interface with the same path replaces them.
    std::map<PhoneId, Phone> Phones;
    std::vector<std::pair<GUID, DWORD>> ClassDevsErrors;
    std::size_t OpenFileCount = 0;  // device files with a live handle, across resets
    NodeId NextNode = 1;
    PhoneId NextPhone = 1;
    DWORD BroadcastTimeout = 5000;
    PhoneStart Start = DefaultPhoneStart;
    std::size_t Starting = 0;  // plugs still starting interfaces; Reset waits for them
};

MachineState& Machine();

// Machine lock held. Throw std::out_of_range for an unknown phone or interface; an
// unplugged phone is unknown to PhoneOf, and its interfaces to InterfaceOf once no device
// file holds them.
Phone& PhoneOf(MachineState& machine, PhoneId phone);
InterfaceState& InterfaceOf(MachineState& machine, PhoneId phone, std::size_t index);
// As InterfaceOf, but null for an interface the machine has forgotten. Machine lock held.
std::shared_ptr<InterfaceState> FindInterface(MachineState& machine, PhoneId phone,
                                              std::size_t index);
// Forgets an unplugged phone's record and the bytes it queued; its removed interfaces stay
// in Interfaces. Machine lock held.
void ForgetPhone(MachineState& machine, PhoneId phone);

// The device tree's changes and lookups. Machine lock held.
// A node whose instance id is known already replaces that node and keeps its id, as a
// device plugged again comes back as the same node on Windows.
NodeId PutNode(MachineState& machine, Node node);
// Null when no node has the id or the instance id.
Node* FindNode(MachineState& machine, NodeId node);
Node* FindNode(MachineState& machine, const std::string& instance);
// An interface whose path is known already replaces that interface; the new one comes last.
void PutInterface(MachineState& machine, std::shared_ptr<InterfaceState> state);
// Null when no interface has the path.
std::shared_ptr<InterfaceState> FindInterface(MachineState& machine, const std::string& path);
// Forgets every node and interface.
void ClearDeviceTree(MachineState& machine);
// To be called with every change of what a set lists (a node's presence or setup class, an
// interface's activity); PutNode, PutInterface and ClearDeviceTree call it. Machine lock held.
void TreeChanged(MachineState& machine);

// Takes every pending request of the interface (and forgets how they would have been
// answered on cancel). Machine lock held.
std::vector<std::shared_ptr<winapi::detail::IoRequest>> TakePending(InterfaceState& state);
// Takes the request off its pending list; false when another party completes it. Takes the
// machine lock.
bool TakeRequest(const std::shared_ptr<winapi::detail::IoRequest>& request);
// The answer for one request of the slot: a limited answer (Answer::Next) counts down and
// gives way to AtOnce once spent. Machine lock held.
Answer TakeAnswer(Answer& slot);
Answer TakeAnswer(std::map<DWORD, Answer>& answers, DWORD code);

}  // namespace sim::detail
