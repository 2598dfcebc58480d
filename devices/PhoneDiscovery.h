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
// Thread: the monitor thread only; the listed list's own operations take its lock, and the
// component takes it itself only while it reads. Every driver request is bounded and ends at
// once when `stop` is set.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "devices/DeviceList.h"
#include "devices/DriverRound.h"
#include "devices/OpenTurn.h"
#include "devices/PhoneRecord.h"
#include "devices/RemovalMarks.h"
#include "platform/win32.h"

class CPhoneDiscovery {
public:
    // `listed`: the reported list; `removals`: marked by the device monitor; `stop`: the
    // media's stop event; `refresh`: the manual-reset event an interface arrival or removal
    // (and a due retry) sets, which ends a preparation wait and cuts a driver round; only
    // read here, it stays set until the monitor resets it right before the next pass;
    // `turn`: taken by every stream open, and tried here around the requests to listed
    // phones (their names go through the interface their streams use), so that a stream's
    // open never meets a probe's file (interfaces are opened without sharing); a host's open
    // that comes meanwhile cuts those rounds at once (devices/OpenTurn.h). Other requests go
    // only to interfaces no service is filed on yet. All outlive the component.
    CPhoneDiscovery(CDeviceList& listed, CRemovalMarks& removals, HANDLE stop, HANDLE refresh,
                    COpenTurn& turn) noexcept;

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
    // dropped) when the main class cannot be read.
    bool FollowPresent();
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
    void Report();
    void PlanNextPass();
    PHONE_RECORD* RecordOf(const std::string& key);
    void Forget(Records::iterator record);
    bool StopRequested() const;
    // A round of the pass, cut short by a machine change (DriverRound.h), and under the
    // turn (`underTurn`) by a host's open as well; sets RoundCut.
    void Round(std::vector<DRIVER_ASK>& asks, bool underTurn = false);
    bool RoundCut = false;  // in this pass
    // Round under the turn; false (nothing sent) while a host's open holds or wants it.
    bool ListedRound(std::vector<DRIVER_ASK>& asks);

    CDeviceList& Listed;
    CRemovalMarks& Removals;
    HANDLE StopEvent;
    HANDLE RefreshEvent;
    COpenTurn& Turn;
    Records Phones;  // in order of staging
    DWORD NextPass = INFINITE;
};
