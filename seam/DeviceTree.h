// The seam, from the layer's side: what SetupAPI sees of the simulated machine's device
// tree. A device-info set is a snapshot taken when it is made. Implemented by sim/.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/Machine.h"

namespace sim::detail {

// A member as the set was made; its ids and properties are read from the node (ReadNode).
// The instance id is kept as the node had it, and read from the node once another node took
// its place.
struct SnapshotNode {
    NodeId Id;
    std::optional<GUID> SetupClass;
    bool Present;
    std::string InstanceId;
    unsigned Replacements;
};

// What a member's node holds now.
struct NodeProperties {
    std::string InstanceId;
    std::optional<GUID> SetupClass;
    std::vector<std::string> HardwareIds;
    std::optional<std::string> Location;
};

struct SnapshotInterface {
    GUID InterfaceClass;
    std::string Path;
    std::size_t Node;  // index into Snapshot::Nodes
    bool Active;
};

struct Snapshot {
    std::vector<SnapshotNode> Nodes;
    std::vector<SnapshotInterface> Interfaces;  // of the member nodes, of every class
};

// The members of a set as SetupDiGetClassDevsA defines them: nodes of a setup class (none
// for GUID_NULL), of every class (DIGCF_ALLCLASSES), or with an interface of an interface
// class (DIGCF_DEVICEINTERFACE); only present ones and active interfaces with DIGCF_PRESENT;
// only under `enumerator` when given. Returns 0, or the error the call fails with. Sets made
// with the same query while the tree stays as it is share one snapshot. Takes the machine
// lock.
DWORD TakeSnapshot(const GUID* classGuid, const char* enumerator, DWORD flags,
                   std::shared_ptr<const Snapshot>& snapshot);

// A member's node as it is now, as SetupAPI reads ids and properties from the device rather
// than from the set: 0, or ERROR_NO_SUCH_DEVINST when a node that was present when the set
// was made is present no more. Takes the machine lock.
DWORD ReadNode(const SnapshotNode& member, NodeProperties& current);
// As ReadNode, the instance id alone.
DWORD ReadInstanceId(const SnapshotNode& member, std::string& instanceId);

}  // namespace sim::detail
