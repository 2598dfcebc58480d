// Phone discovery: finds the phones that expose the driver's interfaces, stages one plugged
// instance of each, prepares and probes it, names it and reports it to the listed devices;
// removes listed phones whose instance saw an interface removal.
//
// Thread: the monitor thread only; the listed list's own operations take its lock, and the
// component takes it itself only while it reads. Every driver request is bounded and ends
// at once when `stop` is set.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "devices/DeviceList.h"
#include "devices/PhoneInterface.h"
#include "devices/RemovalMarks.h"
#include "platform/win32.h"

class CPhoneDiscovery {
public:
    // `listed`: the reported list; `removals`: marked by the device monitor; `stop`: the
    // media's stop event. All outlive the component.
    CPhoneDiscovery(CDeviceList& listed, CRemovalMarks& removals, HANDLE stop) noexcept;

    // One enumeration pass: removes the listed phones that left since the last pass (even if
    // they are back), stages one instance of each phone found through the driver's
    // interfaces, probes it and reports it unless it left during the pass.
    // Hardware-identifier entries stay: the scan sweeps them. May block on driver requests,
    // each bounded; ends early once `stop` is set.
    void Pass();

private:
    struct StagedInstance {
        std::string Instance;
        unsigned Removals = 0;
    };

    void DropPhonesThatLeft();
    void Stage(const std::vector<PHONE_INTERFACE>& interfaces);
    // The driver's preparation, once per staged phone (up to PreparationWaitMs).
    void PreparePhones(const std::vector<PHONE_INTERFACE>& interfaces);
    // Files every interface path of a staged phone by its service.
    void IdentifyServices(const std::vector<PHONE_INTERFACE>& interfaces);
    // The staged phone `interface` belongs to, when it is of the very instance that was
    // staged; null otherwise.
    CDevice* StagedPhoneOf(const PHONE_INTERFACE& interface);
    // Whether a staged phone's instance saw a removal since it was staged.
    bool LeftSinceStaged(const CDevice& staged) const;
    bool StopRequested() const;

    CDeviceList& Listed;
    CRemovalMarks& Removals;
    HANDLE StopEvent;
    CDeviceList StagingList;
    // Per staged Key, the instance staged and its removal count then.
    std::unordered_map<std::string, StagedInstance> StagedInstances;
    // Per listed Key, the instance reported and its removal count when it was staged; a
    // removal counted before that does not concern the listed phone.
    std::unordered_map<std::string, StagedInstance> ListedInstances;
    // Instances whose preparation ran into its limit; not waited for again until they are
    // plugged anew.
    std::unordered_set<std::string> UnpreparedInstances;
};
