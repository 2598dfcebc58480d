#include "devices/PhoneDiscovery.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>

#include "devices/DriverAnswer.h"
#include "devices/DriverRequest.h"
#include "devices/DriverRound.h"
#include "devices/InstanceId.h"
#include "devices/PhoneFunctions.h"
#include "devices/PhoneInstance.h"
#include "devices/PhonePreparation.h"
#include "devices/ScanEntries.h"
#include "module/AutoLock.h"
#include "module/Failure.h"
#include "module/Module.h"
#include "module/WideText.h"
#include "platform/PhoneDriver.h"
#include "platform/TavTools.h"

namespace {

using State = INTERFACE_ANSWER::State;
using Result = DRIVER_ASK::Result;

bool IsMain(const INTERFACE_ANSWER& answer) {
    return answer.Interface.Class == &GUID_PHONE_INTERFACE;
}

// What is new goes first; what failed, or was cut from a round, after.
bool WantsService(const INTERFACE_ANSWER& answer, bool retries) {
    if (!IsMain(answer)) return false;
    if (answer.What == State::Failed) return retries;
    return answer.What == State::Unasked && answer.CutSince.has_value() == retries;
}

// A request cut from its round keeps when its run of cuts began; any other outcome ends the
// run. True when it was cut.
bool Counted(const DRIVER_ASK& ask, std::optional<DWORD>& cutSince) {
    const bool cut = ask.What == DRIVER_ASK::Result::Cut;
    cutSince = cut ? ask.CutSince : std::nullopt;
    return cut;
}

bool Prepared(const PHONE_RECORD& phone) {
    return phone.Prepared == PHONE_RECORD::Preparation::Done;
}

// Every main interface has answered or failed once.
bool ServicesAsked(const PHONE_RECORD& phone) {
    return std::none_of(phone.Interfaces.begin(), phone.Interfaces.end(), [](const auto& entry) {
        return IsMain(entry.second) && entry.second.What == State::Unasked;
    });
}

// Prepared, with a request still to ask (new, or cut from a round).
bool Unfinished(const PHONE_RECORD& phone) {
    if (!Prepared(phone)) return false;
    if (!ServicesAsked(phone)) return true;
    return phone.Name == PHONE_RECORD::Naming::Unasked ||
           (phone.NameCutSince.has_value() && phone.Name != PHONE_RECORD::Naming::Named);
}

DRIVER_ASK Ask(const std::string& path, DWORD code, DWORD outputSize,
               std::optional<DWORD> cutSince) {
    DRIVER_ASK ask;
    ask.Path = path;
    ask.Code = code;
    ask.OutputSize = outputSize;
    ask.CutSince = cutSince;
    return ask;
}

void Earliest(DWORD& soonest, DWORD left) {
    if (left < soonest) soonest = left;
}

}  // namespace

CPhoneDiscovery::CPhoneDiscovery(CDeviceList& listed, CRemovalMarks& removals,
                                 CArrivalMarks& arrivals, HANDLE stop, HANDLE refresh,
                                 COpenTurn& turn) noexcept
    : Listed(listed),
      Removals(removals),
      Arrivals(arrivals),
      StopEvent(stop),
      RefreshEvent(refresh),
      Turn(turn) {}

bool CPhoneDiscovery::ListedRound(std::vector<DRIVER_ASK>& asks) {
    if (asks.empty()) return true;
    // An open under way (or a stop passing the lock) goes first; the names are asked again
    // in a later pass.
    if (!Turn.TryTake()) return false;
    Round(asks, true);
    // The files close before the lock goes, so that an open right after finds its interface
    // free (the answers stay in the request blocks).
    for (DRIVER_ASK& ask : asks) ask.File.reset();
    Turn.Give();
    return true;
}

bool CPhoneDiscovery::FollowPresent() {
    ReadingOwed = false;
    ArrivedUnread.clear();
    std::vector<PHONE_INTERFACE> present;
    if (!ReadPhoneInterfaces(GUID_PHONE_INTERFACE, present)) {
        // Nothing can be told: what is listed goes with the sweep after the pass.
        Phones.clear();
        return false;
    }
    (void)ReadPhoneInterfaces(GUID_PHONE_SERVICE0_INTERFACE, present);
    (void)ReadPhoneInterfaces(GUID_PHONE_SERVICE5_INTERFACE, present);
    Follow(present);
    return true;
}

bool CPhoneDiscovery::FollowChanges() {
    if (FollowArrived()) {
        ReadingOwed = true;
        return true;
    }
    return FollowPresent();
}

bool CPhoneDiscovery::FollowArrived() {
    std::vector<ARRIVED_INTERFACE> arrived;
    if (!Arrivals.Take(arrived) || arrived.empty()) return false;
    std::vector<std::pair<PHONE_RECORD*, std::string>> joining;
    for (const ARRIVED_INTERFACE& arrival : arrived) {
        // A service-class interface is filed unasked, and a new instance needs its node read:
        // only a reading shows them.
        if (arrival.Class != &GUID_PHONE_INTERFACE) return false;
        const std::string instance = PhoneInstanceOf(arrival.Path.c_str());
        const auto record = std::find_if(Phones.begin(), Phones.end(), [&](const auto& phone) {
            return phone->Instance == instance;
        });
        if (record == Phones.end()) return false;
        joining.emplace_back(record->get(), UpperCased(arrival.Path));
    }
    for (std::size_t i = 0; i < joining.size(); ++i) {
        PHONE_RECORD& phone = *joining[i].first;
        auto [entry, added] = phone.Interfaces.try_emplace(joining[i].second);
        if (!added) continue;  // known, or back after a removal: asked again as it stands
        ArrivedUnread.insert(joining[i].second);
        PHONE_INTERFACE& joined = entry->second.Interface;
        joined.Key = phone.Key;
        joined.Instance = phone.Instance;
        joined.Path = arrived[i].Path;
        joined.Class = arrived[i].Class;
    }
    // What is listed stays as the last reading showed it until this pass reads again.
    for (const auto& phone : Phones) {
        if (!phone->Listed) continue;
        DEVICE_DESCRIPTION description;
        description.Key = phone->Key;
        (void)Listed.RefreshDevice(description, nullptr);
    }
    return true;
}

bool CPhoneDiscovery::StopRequested() const {
    return WaitForSingleObject(StopEvent, 0) == WAIT_OBJECT_0;
}

void CPhoneDiscovery::Round(std::vector<DRIVER_ASK>& asks, bool underTurn,
                            const AnsweredInRound& answered) {
    if (RunRound(asks, StopEvent, RefreshEvent, underTurn ? Turn.Wanted() : nullptr, answered)) {
        RoundCut = true;
    }
}

void CPhoneDiscovery::Pass() {
    NextPass = INFINITE;
    RoundCut = false;
    ReadingOwed = false;
    NamedEarly.clear();
    KeepScanEntries(Listed);
    // Removals first: the interfaces read next are then at least as new as they are.
    ApplyRemovals();
    // A preparation that ended before the interfaces are read needs no second reading.
    EndPreparationsDue();
    if (!FollowChanges()) return;
    // A driver signals its preparation once the phone's interfaces have started: those that
    // started while it waited are followed now, so that the phone is reported whole.
    if (Prepare() && !FollowChanges()) return;
    // Once a round was cut, the change that cut it keeps the refresh event set until the next
    // pass, which comes at once and starts with what is new: the rest of this pass sends only
    // the rounds that may not be cut (every other is cut before it is sent).
    if (StopRequested()) return;
    ProbeServices(false);
    if (StopRequested()) return;
    FollowFunctions(Phones);
    ProbeNames(false);
    if (StopRequested()) return;
    Report();
    // Arrivals followed without a reading: the reading now checks what they told, and what it
    // shows besides is asked as new.
    if (ReadingOwed) {
        if (!FollowPresent()) return;
        ProbeServices(false);
        if (StopRequested()) return;
        ProbeNames(false);
        if (StopRequested()) return;
        Report();
    }
    // What failed or was cut before is asked after the arrivals; a listed phone's name goes
    // through the interface its streams use, and only while no open is under way.
    ProbeServices(true);
    if (StopRequested()) return;
    FollowFunctions(Phones);
    ProbeNames(true);
    if (StopRequested()) return;
    Report();
    PlanNextPass();
}

PHONE_RECORD* CPhoneDiscovery::RecordOf(const std::string& key) {
    for (const auto& phone : Phones) {
        if (phone->Key == key) return phone.get();
    }
    return nullptr;
}

void CPhoneDiscovery::Forget(Records::iterator record) {
    if ((*record)->Listed) {
        DEVICE_DESCRIPTION description;
        description.Key = (*record)->Key;
        (void)Listed.RemoveDevice(description);
    }
    Phones.erase(record);
}

// A phone each of whose interfaces was removed left, even if it is back with the same paths;
// one that lost some is asked again about those that came back. Removals add up over passes
// that each took some of them (a pass may run while the interfaces stop one by one), and are
// forgotten after a pass that took none.
void CPhoneDiscovery::ApplyRemovals() {
    const auto marked = Removals.TakeMarked();
    for (auto record = Phones.begin(); record != Phones.end();) {
        PHONE_RECORD& phone = **record;
        const auto found = marked.find(phone.Instance);
        if (found == marked.end()) {
            phone.RemovedPaths.clear();
            ++record;
            continue;
        }
        const std::set<std::string>& paths = found->second;
        phone.RemovedPaths.insert(paths.begin(), paths.end());
        const bool allGone =
            std::all_of(phone.Interfaces.begin(), phone.Interfaces.end(), [&](const auto& known) {
                return phone.RemovedPaths.count(known.first) != 0;
            });
        if (allGone) {
            const auto next = record - Phones.begin();
            Forget(record);
            record = Phones.begin() + next;
            continue;
        }
        for (auto& [upper, answer] : phone.Interfaces) {
            if (paths.count(upper) == 0) continue;
            INTERFACE_ANSWER fresh;
            fresh.Interface = answer.Interface;
            answer = std::move(fresh);
        }
        ++record;
    }
}

// Records follow the present interfaces: a phone none of whose interfaces is present left;
// new interfaces join their phone's record; a new instance gets a record when no other
// instance of its Key has one (the first found stands for the Key).
void CPhoneDiscovery::Follow(const std::vector<PHONE_INTERFACE>& present) {
    std::unordered_map<std::string, std::vector<const PHONE_INTERFACE*>> byInstance;
    for (const PHONE_INTERFACE& started : present) {
        byInstance[started.Instance].push_back(&started);
    }
    for (auto record = Phones.begin(); record != Phones.end();) {
        if (byInstance.count((*record)->Instance) == 0) {
            const auto next = record - Phones.begin();
            Forget(record);
            record = Phones.begin() + next;
        } else {
            ++record;
        }
    }
    for (const PHONE_INTERFACE& started : present) {
        if (started.Class != &GUID_PHONE_INTERFACE || RecordOf(started.Key) != nullptr) {
            continue;
        }
        auto phone = std::make_unique<PHONE_RECORD>();
        phone->Key = started.Key;
        phone->Instance = started.Instance;
        DEVICE_DESCRIPTION unused;
        phone->Identifier = ParseInstanceId(started.InstanceId.c_str(), unused, true);
        // Taken before the instance is asked anything: a removal from here on means the
        // answers may mix two instances.
        phone->RemovalsWhenStaged = Removals.Count(started.Instance);
        Phones.push_back(std::move(phone));
    }
    const DWORD now = GetTickCount();
    for (const auto& phone : Phones) {
        std::set<std::string> seen;
        for (const PHONE_INTERFACE* started : byInstance[phone->Instance]) {
            std::string upper = UpperCased(started->Path);
            if (phone->Interfaces.count(upper) == 0) {
                phone->Interfaces[upper].Interface = *started;
                phone->LastJoin = now;
            }
            seen.insert(std::move(upper));
        }
        for (auto entry = phone->Interfaces.begin(); entry != phone->Interfaces.end();) {
            entry = seen.count(entry->first) ? std::next(entry) : phone->Interfaces.erase(entry);
        }
        if (phone->Listed) {
            DEVICE_DESCRIPTION description;
            description.Key = phone->Key;
            (void)Listed.RefreshDevice(description, nullptr);
        }
    }
}

bool CPhoneDiscovery::EndPreparation(PHONE_RECORD& phone, DWORD now) {
    const bool signalled = phone.PreparedEvent &&
                           WaitForSingleObject(phone.PreparedEvent.get(), 0) == WAIT_OBJECT_0;
    if (!signalled && static_cast<LONG>(phone.PreparationDeadline - now) > 0) return false;
    phone.Prepared = PHONE_RECORD::Preparation::Done;
    phone.PreparedEvent.reset();
    phone.PreparationFile.reset();
    return true;
}

void CPhoneDiscovery::EndPreparationsDue() {
    const DWORD now = GetTickCount();
    for (const auto& phone : Phones) {
        if (phone->Prepared == PHONE_RECORD::Preparation::Waiting) (void)EndPreparation(*phone, now);
    }
}

bool CPhoneDiscovery::Prepare() {
    bool prepared = false;
    const DWORD now = GetTickCount();
    std::vector<DRIVER_ASK> asks;
    std::vector<PHONE_RECORD*> asked;
    for (const auto& phone : Phones) {
        if (phone->Prepared != PHONE_RECORD::Preparation::Unstarted) continue;
        const auto main = std::find_if(phone->Interfaces.begin(), phone->Interfaces.end(),
                                       [](const auto& entry) { return IsMain(entry.second); });
        if (main == phone->Interfaces.end()) continue;
        phone->PreparedEvent.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        if (!phone->PreparedEvent) {
            phone->Prepared = PHONE_RECORD::Preparation::Done;
            continue;
        }
        DRIVER_ASK ask = Ask(main->second.Interface.Path, IOCTL_USBPHONE_REGISTER_EVENT, 0,
                             phone->PreparationCutSince);
        // The driver takes the handle as a 32-bit value, as a 32-bit process passes it.
        const auto handle =
            static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(phone->PreparedEvent.get()));
        ask.Input.resize(sizeof handle);
        std::memcpy(ask.Input.data(), &handle, sizeof handle);
        asks.push_back(std::move(ask));
        asked.push_back(phone.get());
    }
    Round(asks);  // only phones not listed yet are prepared
    for (std::size_t i = 0; i < asks.size(); ++i) {
        PHONE_RECORD& phone = *asked[i];
        if (Counted(asks[i], phone.PreparationCutSince)) {
            phone.PreparedEvent.reset();  // asked again, with a new event
            continue;
        }
        switch (asks[i].What) {
        case Result::Interrupted:
            return prepared;
        case Result::NotOpened:
            // Its requests will meet the same file: they fail and are asked again.
            phone.Prepared = PHONE_RECORD::Preparation::Done;
            break;
        case Result::Completed:
            phone.Prepared = PHONE_RECORD::Preparation::Waiting;
            phone.PreparationFile = std::move(asks[i].File);
            phone.PreparationDeadline = now + PreparationWaitMs;
            break;
        default:
            // Rejected or unsupported: a pause instead, as the phone may still be starting.
            phone.Prepared = PHONE_RECORD::Preparation::Waiting;
            phone.PreparedEvent.reset();
            phone.PreparationDeadline = now + RejectedPreparationPauseMs;
            break;
        }
    }
    if (RoundCut) return prepared;
    // The waits run together; an interface that arrives or leaves ends them, and the next
    // pass, which that change brings, goes on waiting.
    for (;;) {
        const DWORD current = GetTickCount();
        std::vector<HANDLE> waits = {StopEvent, RefreshEvent};
        DWORD soonest = INFINITE;
        for (const auto& phone : Phones) {
            if (phone->Prepared != PHONE_RECORD::Preparation::Waiting) continue;
            if (EndPreparation(*phone, current)) {
                prepared = true;
                continue;
            }
            const LONG left = static_cast<LONG>(phone->PreparationDeadline - current);
            Earliest(soonest, static_cast<DWORD>(left));
            if (phone->PreparedEvent && waits.size() < MAXIMUM_WAIT_OBJECTS) {
                waits.push_back(phone->PreparedEvent.get());
            }
        }
        if (soonest == INFINITE) return prepared;
        if (prepared || std::any_of(Phones.begin(), Phones.end(),
                                    [](const auto& phone) { return Unfinished(*phone); })) {
            // Others still wait: the prepared phones go on to be probed and reported first,
            // and the next pass, at once, waits for the rest.
            ResumePreparations = true;
            return prepared;
        }
        const DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(),
                                                  FALSE, soonest);
        if (woke == WAIT_OBJECT_0 || woke == WAIT_OBJECT_0 + 1 || woke == WAIT_FAILED) {
            return prepared;
        }
    }
}

void CPhoneDiscovery::ProbeServices(bool retries) {
    // A listed phone's interfaces are asked only under the turn, as its names are: its host
    // may open a stream on it at any moment, and a probe's file would fail it. The turn is
    // tried, never waited for, and a host's open cuts the rounds under it; what is skipped
    // or cut is asked in a later pass. The rounds' files close before the turn goes.
    struct CTriedTurn {
        COpenTurn* Turn = nullptr;
        ~CTriedTurn() {
            if (Turn != nullptr) Turn->Give();
        }
    } turn;
    const bool listedAsked = std::any_of(Phones.begin(), Phones.end(), [&](const auto& phone) {
        return phone->Listed && Prepared(*phone) &&
               std::any_of(phone->Interfaces.begin(), phone->Interfaces.end(),
                           [&](const auto& entry) { return WantsService(entry.second, retries); });
    });
    if (listedAsked && Turn.TryTake()) turn.Turn = &Turn;
    const bool underTurn = turn.Turn != nullptr;
    std::vector<DRIVER_ASK> asks;
    std::vector<INTERFACE_ANSWER*> asked;
    std::vector<std::pair<PHONE_RECORD*, const std::string*>> owners;
    for (const auto& phone : Phones) {
        if (!Prepared(*phone)) continue;
        if (phone->Listed && !underTurn) continue;
        for (auto& [upper, answer] : phone->Interfaces) {
            if (!WantsService(answer, retries)) continue;
            asks.push_back(Ask(answer.Interface.Path, IOCTL_USBPHONE_GET_SERVICE_NAME,
                               PHONE_SERVICE_NAME_SIZE, answer.CutSince));
            asked.push_back(&answer);
            owners.emplace_back(phone.get(), &upper);
        }
    }
    // A new phone's name goes out through its OBEX interface's file as soon as that
    // interface's answer makes it the OBEX path (a listed phone's names go under the turn).
    const std::size_t serviceAsks = asks.size();
    std::vector<PHONE_RECORD*> namedEarly;
    const AnsweredInRound askName = [&](std::size_t i, std::vector<DRIVER_ASK>& round) {
        if (underTurn || i >= serviceAsks) return;
        PHONE_RECORD& phone = *owners[i].first;
        if (!NameGoesWith(phone, *owners[i].second, round[i])) return;
        DRIVER_ASK name = Ask(round[i].Path, IOCTL_USBPHONE_GET_DEVICE_INFO,
                              PHONE_DEVICE_INFO_SIZE, std::nullopt);
        name.Through = round[i].File.get();
        round.push_back(std::move(name));
        namedEarly.push_back(&phone);
        NamedEarly.insert(phone.Instance);
    };
    Round(asks, underTurn, askName);
    std::vector<DRIVER_ASK> flags;
    std::vector<INTERFACE_ANSWER*> flagged;
    const DWORD answered = GetTickCount();
    for (std::size_t k = 0; k < namedEarly.size(); ++k) {
        if (!TakeName(*namedEarly[k], asks[serviceAsks + k], answered)) return;
    }
    for (std::size_t i = 0; i < serviceAsks; ++i) {
        INTERFACE_ANSWER& answer = *asked[i];
        if (asks[i].What == Result::Interrupted) return;
        if (Counted(asks[i], answer.CutSince)) continue;
        if (asks[i].What == Result::NotOpened && ArrivedUnread.count(*owners[i].second) != 0) {
            // Only its arrival told of it: until a reading shows it, it is not there.
            const std::string gone = *owners[i].second;
            ArrivedUnread.erase(gone);
            owners[i].first->Interfaces.erase(gone);
            continue;
        }
        if (asks[i].What == Result::NotOpened) TavLogDump(ModuleInfo, E_FAIL, DetailNone);
        if (asks[i].What != Result::Completed) {
            answer.What = State::Failed;
            answer.Retry.Failed(answered);
            continue;
        }
        answer.ServiceName = BlockText(*asks[i].Request, PHONE_SERVICE_NAME_OFFSET);
        if (!answer.ServiceName.empty()) {
            answer.What = State::Named;
            continue;
        }
        // The flag goes on the service name's run of cuts: were the name asked again each
        // time a change cut the flag's round, a slow name would never get its flag.
        flags.push_back(Ask(answer.Interface.Path, IOCTL_USBPHONE_GET_INTERFACE_FLAG,
                            sizeof(DWORD), asks[i].CutSince));
        flagged.push_back(&answer);
    }
    asks.clear();  // closes the files: the next round opens them again
    Round(flags, underTurn);
    const DWORD flagsAnswered = GetTickCount();
    for (std::size_t i = 0; i < flags.size(); ++i) {
        INTERFACE_ANSWER& answer = *flagged[i];
        if (flags[i].What == Result::Interrupted) return;
        // Its service name is asked again with the flag.
        if (Counted(flags[i], answer.CutSince)) continue;
        if (flags[i].What != Result::Completed) {
            answer.What = State::Failed;
            answer.Retry.Failed(flagsAnswered);
            continue;
        }
        answer.What = State::Unnamed;
        answer.Flag = AnswerValue(flags[i].Request->Buffer(), flags[i].Request->BufferSize());
    }
    // The files close before the lock goes (the guard's end), as in ListedRound.
    flags.clear();
}

void CPhoneDiscovery::ProbeNames(bool retries) {
    const DWORD now = GetTickCount();
    std::vector<DRIVER_ASK> asks;
    std::vector<PHONE_RECORD*> asked;
    bool anyListed = false;
    for (const auto& phone : Phones) {
        // New: the phones not listed yet; after them, the listed ones, those cut before, and
        // those whose services were all answered only by the retries.
        const bool later = phone->Listed || phone->NameCutSince.has_value();
        if (retries ? !later && phone->Name != PHONE_RECORD::Naming::Unasked : later) continue;
        if (!Prepared(*phone) || !ServicesAsked(*phone)) continue;
        if (phone->Name == PHONE_RECORD::Naming::Named) continue;
        if (!retries && NamedEarly.count(phone->Instance) != 0) continue;
        const DEVICE_DESCRIPTION description = DescribePhone(*phone);
        if (description.ObexPath.empty()) {
            TavLogDump(ModuleInfo, E_FAIL, DetailNameQueryOpen);
            // No request failed: a name never asked is asked in the pass that files an OBEX
            // path (its interface's answer, or the end of the wait for its function), with no
            // back-off grown while the phone's functions started.
            if (phone->Name != PHONE_RECORD::Naming::Unasked) phone->NameRetry.Failed(now);
            continue;
        }
        asks.push_back(Ask(description.ObexPath, IOCTL_USBPHONE_GET_DEVICE_INFO,
                           PHONE_DEVICE_INFO_SIZE, phone->NameCutSince));
        asked.push_back(phone.get());
        anyListed = anyListed || phone->Listed;
    }
    if (!anyListed) {
        Round(asks);
    } else if (!ListedRound(asks)) {
        return;
    }
    const DWORD answered = GetTickCount();
    for (std::size_t i = 0; i < asks.size(); ++i) {
        if (!TakeName(*asked[i], asks[i], answered)) return;
    }
}

bool CPhoneDiscovery::TakeName(PHONE_RECORD& phone, DRIVER_ASK& ask, DWORD answered) {
    using Naming = PHONE_RECORD::Naming;
    if (Counted(ask, phone.NameCutSince)) return true;
    switch (ask.What) {
    case Result::Interrupted:
        return false;
    case Result::Completed:
        phone.Name = Naming::Named;
        phone.DeviceName = BlockText(*ask.Request, PHONE_DEVICE_NAME_OFFSET);
        break;
    case Result::TimedOut:
        // Listed without a name meanwhile, so that its services stay usable.
        if (phone.Name != Naming::Failed) phone.Name = Naming::Late;
        phone.NameRetry.Failed(answered);
        break;
    default:
        if (ask.What == Result::NotOpened) TavLogDump(ModuleInfo, E_FAIL, DetailNameQueryOpen);
        if (phone.Name != Naming::Late) phone.Name = Naming::Failed;
        phone.NameRetry.Failed(answered);
        break;
    }
    return true;
}

bool CPhoneDiscovery::NameGoesWith(PHONE_RECORD& phone, const std::string& upper,
                                   DRIVER_ASK& ask) {
    if (phone.Listed || phone.Name != PHONE_RECORD::Naming::Unasked ||
        phone.NameCutSince.has_value() || NamedEarly.count(phone.Instance) != 0) {
        return false;
    }
    std::basic_string<WCHAR> service = BlockText(*ask.Request, PHONE_SERVICE_NAME_OFFSET);
    if (service.empty()) return false;  // its flag decides, later
    INTERFACE_ANSWER& answer = phone.Interfaces.at(upper);
    answer.What = State::Named;
    answer.ServiceName = std::move(service);
    answer.CutSince.reset();
    for (const auto& [other, earlier] : phone.Interfaces) {
        if (other == upper) break;
        if (IsMain(earlier) && (earlier.What == State::Unasked || earlier.What == State::Failed)) {
            return false;
        }
    }
    // While a path is held back for functions that have not started yet, the OBEX path may
    // still move to the interface held back.
    return !HoldsForFunctions(phone) && DescribePhone(phone).ObexPath == answer.Interface.Path;
}

bool CPhoneDiscovery::AwaitsReading(const PHONE_RECORD& phone) const {
    return std::any_of(phone.Interfaces.begin(), phone.Interfaces.end(), [&](const auto& entry) {
        return entry.second.What == State::Unasked && ArrivedUnread.count(entry.first) != 0;
    });
}

void CPhoneDiscovery::Report() {
    for (const auto& phone : Phones) {
        using Naming = PHONE_RECORD::Naming;
        const bool named = phone->Name == Naming::Named;
        const DEVICE_DESCRIPTION description = DescribePhone(*phone);
        const UniqueBstr name(named ? CopyBstrLength(phone->DeviceName.data(),
                                                     static_cast<UINT>(phone->DeviceName.size()))
                                    : nullptr);
        if (phone->Listed) {
            // An interface only an arrival told of and not answered yet (its round was cut,
            // or skipped for a host's open) would hold back other services for a moment
            // although the reading may not show it: the change waits for the reading.
            if (!AwaitsReading(*phone)) (void)Listed.UpdateDevice(description, name.get());
            continue;
        }
        if (!Prepared(*phone) || !ServicesAsked(*phone) ||
            (!named && phone->Name != Naming::Late)) {
            continue;
        }
        // It left meanwhile: what was gathered may mix two instances. The removal's own
        // notification brings the pass that looks at it afresh.
        if (Removals.Count(phone->Instance) != phone->RemovalsWhenStaged) continue;
        auto device = std::make_unique<CDevice>();
        device->SetDescription(description);
        device->SetName(name.get());
        device->SetIdentifier(phone->Identifier.get());
        RemoveScanEntryOf(Listed, *device);
        if (!Listed.AddDevice(device.get())) continue;
        (void)device.release();
        phone->Listed = true;
    }
}

void CPhoneDiscovery::PlanNextPass() {
    const DWORD now = GetTickCount();
    DWORD soonest = INFINITE;
    for (const auto& phone : Phones) {
        if (phone->Prepared == PHONE_RECORD::Preparation::Waiting) {
            const LONG left = static_cast<LONG>(phone->PreparationDeadline - now);
            Earliest(soonest, left > 0 ? static_cast<DWORD>(left) : 0);
        }
        if (phone->Name == PHONE_RECORD::Naming::Late ||
            phone->Name == PHONE_RECORD::Naming::Failed) {
            Earliest(soonest, phone->NameRetry.Left(now));
        }
        // Cut from its round and skipped since (an open held the lock): soon again.
        if (phone->NameCutSince.has_value() && phone->Name != PHONE_RECORD::Naming::Named) {
            Earliest(soonest, FirstRetryMs);
        }
        Earliest(soonest, FunctionsDueIn(*phone, now));
        for (const auto& [upper, answer] : phone->Interfaces) {
            if (answer.What == State::Failed) Earliest(soonest, answer.Retry.Left(now));
            // Cut from its round, or a listed phone's skipped while an open held the turn:
            // soon again.
            if (IsMain(answer) && answer.What == State::Unasked &&
                (answer.CutSince.has_value() || phone->Listed)) {
                Earliest(soonest, FirstRetryMs);
            }
        }
    }
    if (ResumePreparations) Earliest(soonest, 0);
    ResumePreparations = false;
    NextPass = soonest;
}
