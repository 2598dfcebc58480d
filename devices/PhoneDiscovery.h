// Phone discovery: keeps the listed phones equal to the phones that expose the driver's
// interfaces. Each pass reads the present interfaces of the driver's three classes once,
// follows every plugged phone instance in a record of its own (PhoneRecord.h), and asks the
// driver only what it does not know yet: the preparation of a new phone, the service of
// each interface that is new, came back or failed, and the phone's name. Requests to all
// phones and interfaces of one step go out side by side (DriverRound.h).
//
// What the host sees: a phone is listed (arrival) once it is prepared, every main interface
// present has answered or failed once, and its name answered or ran into its limit. A listed
// phone whose interfaces, services or name change afterwards gets one change notification
// with the same device id; one whose every interface was removed is removed (and, when it is
// back, listed anew).
//
// Convergence: every pass asks again what failed or went unanswered (after what is new),
// and when nothing else brings a pass, the back-off does: 0.5 s, 1 s, 2 s, ... up to 8 s
// after the last failure, for as long as the phone stays. So once the machine is quiet (no
// interface starts or stops, and every request answers within its limit from some time T
// on), the listed picture equals what is plugged by
//   T + P + 3 L + B,
// with L the request limit (5 s: one step each for the service name, the interface flag and
// the device name), B the longest back-off step (8 s) and P the preparation wait (none when
// the driver signals at once; at most 60 s when it never signals, 1 s when it rejects the
// request). Many phones cost these bounds together, not one each. A path taken for want of a
// function that has not started yet waits for it at most one limit after the pass where the
// phone's last interface joined (PhoneFunctions.h), beside that interface's own service-name
// and flag steps, so the bound stands.
//
// One limit: whatever a silent phone does, another phone's arrival and a listed phone's
// removal come within one request limit of the machine step that makes them due, plus the
// preparation wait of the phone itself. An interface arriving or leaving cuts the driver
// round under way (DriverRound.h): what it did not get back is cancelled, not counted as a
// failure and its back-off not advanced, and the pass brought by that change starts with the
// removals and what is new; the cut requests are asked after the arrivals are reported. A
// round is not cut when it holds a request whose rounds were cut for a whole limit: it runs to
// its end (one limit at most), so a machine that keeps changing cannot starve a slow phone. A
// new phone plugged in the same moment as a silent one shares its first round, and waits for
// it (one limit). A preparation wait ends as soon as any interface arrives or leaves, or when
// a prepared phone has requests to ask, and goes on in the next pass.
//
// Arrivals first: a pass brought by interfaces arriving at phone instances it already
// follows (a composite phone starts its functions one by one) probes them and reports
// before it reads the interface sets, since under Wine that reading right after a device
// change costs more than the requests. The driver's answer is what shows such an interface
// present; one gone by then fails its request, is not shown, and its arrival is not taken
// for one. The pass then reads the sets after its report and follows what they show, so that
// every pass still ends on one full reading and the bounds above hold unchanged.
// A new phone's name is asked through its OBEX interface's file as soon as that interface's
// service answer makes it the phone's OBEX path whatever the others answer, in the same round
// (its own limit from then on); the service step and the name step still cost one limit each.
//
// Thread: the monitor thread only; the listed list's own operations take its lock, and the
// component takes it itself only while it reads. Every driver request is bounded and ends at
// once when `stop` is set.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "devices/ArrivalMarks.h"
#include "devices/DeviceList.h"
#include "devices/DriverRound.h"
#include "devices/OpenTurn.h"
#include "devices/PhoneRecord.h"
#include "devices/RemovalMarks.h"
#include "platform/win32.h"

class CPhoneDiscovery {
public:
    // `listed`: the reported list; `removals`: marked by the device monitor; `stop`: the
    // media's stop event; `arrivals`: marked by the device monitor, taken by each pass; `refresh`: the manual-reset event an interface arrival or removal
    // (and a due retry) sets, which ends a preparation wait and cuts a driver round; only
    // read here, it stays set until the monitor resets it right before the next pass;
    // `turn`: taken by every stream open, and tried here around the requests to listed
    // phones (their names go through the interface their streams use), so that a stream's
    // open never meets a probe's file (interfaces are opened without sharing); a host's open
    // that comes meanwhile cuts those rounds at once (devices/OpenTurn.h). Other requests go
    // only to interfaces no service is filed on yet. All outlive the component.
    CPhoneDiscovery(CDeviceList& listed, CRemovalMarks& removals, CArrivalMarks& arrivals,
                    HANDLE stop, HANDLE refresh, COpenTurn& turn) noexcept;

    // One pass as above. Hardware-identifier entries stay: the scan sweeps them. May block
    // on driver requests (one limit per step) and on preparations (at most their wait);
    // ends early once `stop` is set.
    void Pass();

    // Drops every record (and the preparations they wait for) without a report: the owner
    // empties the listed list itself.
    void Forget() noexcept { Phones.clear(); }

    // After a pass: milliseconds until the earliest retry or preparation deadline falls due
    // (INFINITE when none is pending). The owner runs a pass then.
    DWORD NextPassIn() const noexcept { return NextPass; }

private:
    using Records = std::vector<std::unique_ptr<PHONE_RECORD>>;

    void ApplyRemovals();
    void Follow(const std::vector<PHONE_INTERFACE>& present);
    // Reads the driver's interfaces of every class and follows them; false (every record
    // dropped) when the main class cannot be read. Pays the reading owed.
    bool FollowPresent();
    // Follows the interfaces that arrived since the last call, without a reading, when each
    // of them is a main interface of an instance a record follows (its Key and preparation
    // known from an earlier reading); else, and when nothing arrived, reads as FollowPresent.
    bool FollowChanges();
    // True when the arrivals taken were followed without reading the sets.
    bool FollowArrived();
    // The pass followed arrivals without a reading: it reads before it ends.
    bool ReadingOwed = false;
    // Upper-cased paths followed from arrivals and not yet shown by a reading: one whose
    // file cannot be opened is dropped, not failed (it is gone, or never was), so that it
    // holds back no filing; a reading that shows it brings it back as new.
    std::set<std::string> ArrivedUnread;
    // Whether one of `phone`'s interfaces in ArrivedUnread is still unanswered.
    bool AwaitsReading(const PHONE_RECORD& phone) const;
    // True when a phone's preparation ended in this call (signalled, or its wait ran out).
    bool Prepare();
    // Ends the preparations signalled or run out by now, before the pass reads the
    // interfaces: those phones are probed on that one reading (under Wine a reading of the
    // interface sets right after a device change costs milliseconds).
    void EndPreparationsDue();
    // Ends `phone`'s awaited preparation if it was signalled or its wait ran out by `now`.
    static bool EndPreparation(PHONE_RECORD& phone, DWORD now);
    // A pass left preparations still awaited to report phones prepared meanwhile: the next
    // pass comes at once. Monitor thread.
    bool ResumePreparations = false;
    // The services of new interfaces, or (`retries`) of those whose request failed or was
    // cut from a round.
    void ProbeServices(bool retries);
    // The names the phones lack: of those not listed yet, or (`retries`) of the listed ones
    // and of those whose request was cut from a round.
    void ProbeNames(bool retries);
    // Takes a name request's outcome into `phone`; false when `stop` ended it.
    static bool TakeName(PHONE_RECORD& phone, DRIVER_ASK& ask, DWORD answered);
    // In a service round: whether `phone`'s name may be asked at once through the interface
    // (its record's entry `upper`) whose request `ask` just answered: the phone is new and
    // unnamed, and that answer makes the interface its OBEX path whatever the others answer
    // (no main interface before it in path order is unknown). The answer is taken into the
    // record.
    bool NameGoesWith(PHONE_RECORD& phone, const std::string& upper, DRIVER_ASK& ask);
    // Instances whose name this pass asked in a service round: the pass's own name round
    // leaves them be (one attempt per pass).
    std::set<std::string> NamedEarly;
    void Report();
    void PlanNextPass();
    PHONE_RECORD* RecordOf(const std::string& key);
    void Forget(Records::iterator record);
    bool StopRequested() const;
    // A round of the pass, cut short by a machine change (DriverRound.h), and under the
    // turn (`underTurn`) by a host's open as well; sets RoundCut.
    void Round(std::vector<DRIVER_ASK>& asks, bool underTurn = false,
               const AnsweredInRound& answered = {});
    bool RoundCut = false;  // in this pass
    // Round under the turn; false (nothing sent) while a host's open holds or wants it.
    bool ListedRound(std::vector<DRIVER_ASK>& asks);

    CDeviceList& Listed;
    CRemovalMarks& Removals;
    CArrivalMarks& Arrivals;
    HANDLE StopEvent;
    HANDLE RefreshEvent;
    COpenTurn& Turn;
    Records Phones;  // in order of staging
    DWORD NextPass = INFINITE;
};
