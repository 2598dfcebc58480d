// What discovery knows of one plugged phone instance: the answers of each of its
// interfaces, its preparation and its name, each with its retry bookkeeping. The phone's
// description is derived from the answers in path order, whatever the order in which the
// interfaces appeared or answered.
//
// Thread: the monitor thread only (owned by the discovery).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "devices/DeviceDescription.h"
#include "devices/PhoneFunctions.h"
#include "devices/PhoneInterface.h"
#include "module/Owners.h"
#include "platform/win32.h"

// When a pass comes at the latest to ask an unanswered or failed request again: 500 ms after
// the first failure, doubling up to RetryCapMs, for as long as the phone stays.
inline constexpr DWORD FirstRetryMs = 500;
inline constexpr DWORD RetryCapMs = 8000;

struct RETRY {
    unsigned Failures = 0;
    DWORD DueAt = 0;  // GetTickCount; meaningful while Failures > 0
    // One more failure at `now`: the next attempt is due after the back-off.
    void Failed(DWORD now) noexcept;
    // Milliseconds until due (0 when due).
    DWORD Left(DWORD now) const noexcept;
};

struct INTERFACE_ANSWER {
    enum class State { Unasked, Named, Unnamed, Failed };
    PHONE_INTERFACE Interface;
    State What = State::Unasked;
    std::basic_string<WCHAR> ServiceName;  // Named
    DWORD Flag = 0;                        // Unnamed
    RETRY Retry;                           // Failed
    std::optional<DWORD> CutSince;  // its request's run of cut rounds (DriverRound.h)
};

struct PHONE_RECORD {
    std::string Key;
    std::string Instance;
    UniqueBstr Identifier;
    unsigned RemovalsWhenStaged = 0;
    // By upper-cased path: the canonical order the description is derived in.
    std::map<std::string, INTERFACE_ANSWER> Interfaces;
    // Upper-cased paths removed over the passes that took removals of the instance.
    std::set<std::string> RemovedPaths;
    DWORD LastJoin = 0;  // GetTickCount of the pass where an interface last joined the record
    // Its functions still without an interface, which may claim a path (PhoneFunctions.h).
    PHONE_FUNCTIONS Functions;

    enum class Preparation { Unstarted, Waiting, Done };
    Preparation Prepared = Preparation::Unstarted;
    UniqueHandle PreparedEvent;  // Waiting on the driver's signal; null: a pause
    UniqueFile PreparationFile;
    DWORD PreparationDeadline = 0;  // GetTickCount
    std::optional<DWORD> PreparationCutSince;

    enum class Naming { Unasked, Named, Late, Failed };
    Naming Name = Naming::Unasked;
    std::basic_string<WCHAR> DeviceName;
    RETRY NameRetry;  // Late or Failed
    std::optional<DWORD> NameCutSince;

    bool Listed = false;
};

// The description the answers give: named main interfaces by the service-name table, then
// unnamed ones by their flag, then the service-0 and service-5 classes. The suite's own
// service takes the OBEX path only once every main interface before it answered and no
// function before it may still claim it (PhoneFunctions.h), and unnamed interfaces are filed
// only once every main interface answered and no function may still claim, so that no
// service is shown on another service's interface while an answer or a function's start is
// outstanding; a service-0 class interface is the phone's Service0Path when any main
// interface is unnamed, else its Service128Path. Prepared is set.
DEVICE_DESCRIPTION DescribePhone(const PHONE_RECORD& phone);

// Whether DescribePhone holds a path back only for functions that may still claim it.
bool HoldsForFunctions(const PHONE_RECORD& phone);
