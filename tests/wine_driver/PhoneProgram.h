// The phone program of the driver stage: from user mode it plugs and unplugs the phones of the
// phone bus driver and answers every request the module sends to their interfaces, as the test
// set each interface up. Requests come by the driver's inverted call (one GET_REQUEST kept
// pending by a service thread of its own). Everything goes through one file of the control
// device: the driver ends the program's requests and unplugs its phones when it closes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "module/Owners.h"
#include "obex/FolderSession.h"
#include "platform/win32.h"

#include "driver/PhoneBusControl.h"

using Bytes = std::vector<BYTE>;

struct PhoneInterface {
    DWORD Class = PHONEBUS_CLASS_MAIN;
    BYTE Number = 0;          // the MI_ number
    std::string ServiceName;  // answer to the service-name request; empty for none
    DWORD Flag = 0;           // answer to the interface-flag request
    bool Echo = false;        // what the module writes comes back to it
    Bytes Reply;              // given back for each write instead of an echo; empty: none
    bool HoldWrites = false;  // writes are never answered: they wait until cancelled
    // Serves this folder over OBEX: what the module writes goes to it, its answers come back.
    std::shared_ptr<obex_folder::FolderSession> Obex;
    std::set<DWORD> Unanswered;  // control codes this interface never answers
};

struct Phone {
    WORD Vendor = 0x1234;
    WORD Product = 0x00AB;
    std::string Serial = "SERIAL1";       // the parent USB device's node name
    std::string Prefix = "6&1A2B3C4D&0";  // its "ParentIdPrefix"
    std::string Name = "Phone";           // the device name it reports
    std::string Location;                 // location information of every node
    bool Composite = true;                // children named with MI_; false: one plain node
    // When the preparation request is answered: once the driver started every interface of
    // the phone (as a phone driver should), or at once, while later interfaces still start.
    enum class Preparation { AfterAllStarted, AtOnce } Prepared = Preparation::AfterAllStarted;
    std::vector<PhoneInterface> Interfaces;

    std::string VidPid() const;  // VID_1234&PID_00AB
};

// Thread-safe; the service thread answers as set up, the test thread plugs, sends and waits.
class CPhoneProgram {
public:
    // Opens the control device; a failure is a test failure (check Ready()).
    CPhoneProgram();
    // Unplugs what it plugged (the driver does that too when its handles close).
    ~CPhoneProgram();
    CPhoneProgram(const CPhoneProgram&) = delete;
    CPhoneProgram& operator=(const CPhoneProgram&) = delete;

    bool Ready() const { return Running; }
    // The driver's result as a Win32 error (0 on success).
    DWORD Plug(DWORD number, const Phone& phone);
    DWORD Unplug(DWORD number);

    // Bytes for the module to read from one interface; a waiting read takes them at once.
    void Send(DWORD number, DWORD child, const Bytes& bytes);
    // Everything the module wrote to the interface so far, and each write on its own (a held
    // write is in neither).
    Bytes Received(DWORD number, DWORD child);
    std::vector<Bytes> Writes(DWORD number, DWORD child);
    // How many nodes of the phone the PnP manager removed since it was last plugged.
    unsigned RemovedNodes(DWORD number);
    // Counts of what the interface saw, by kind.
    struct Counts {
        unsigned Reads = 0, AnsweredReads = 0, Writes = 0, Controls = 0, Cancelled = 0, Held = 0;
        unsigned WaitingReads = 0;
    };
    Counts CountsOf(DWORD number, DWORD child);
    // Waits until `done` holds (checked without the program's lock, after each change), at
    // most `limitMs`; true if it held.
    bool WaitUntil(const std::function<bool()>& done, DWORD limitMs);
    // Called on the service thread after each request, with the program's lock not held.
    void OnRequest(std::function<void(const PHONEBUS_REQUEST&)> hook);

private:
    struct Child {
        Bytes ToModule;
        Bytes FromModule;
        std::vector<Bytes> Written;
        std::deque<std::pair<ULONG, ULONG>> WaitingReads;  // id, length
        std::set<ULONG> Held;
        Counts Seen;
    };
    struct Plugged {
        Phone Setup;  // as the test plugged it
        std::vector<Child> Children;
        size_t Started = 0;            // children the driver started
        std::vector<ULONG> Preparing;  // preparation requests waiting for the rest
    };

    void Serve();
    void Handle(const PHONEBUS_REQUEST& request);
    void Answer(ULONG id, LONG status, const BYTE* data, DWORD length, bool signal = false);
    // Answers the waiting reads of the child from its bytes. Lock held; answers collected.
    struct Pending {
        ULONG Id;
        Bytes Data;
    };
    void FeedReads(Child& child, std::vector<Pending>& answers);

    // A request on the control file, waited for; the driver's result as a Win32 error.
    DWORD Call(DWORD code, const void* input, DWORD length);

    UniqueFile Control;  // overlapped: the pending GET_REQUEST, plug, unplug, answers
    UniqueHandle Stop;
    std::thread Service;
    bool Running = false;

    std::mutex Lock;
    std::condition_variable Changed;
    std::map<DWORD, Plugged> Phones;
    std::map<DWORD, unsigned> Removed;  // by phone number, also after the phone is forgotten
    unsigned Generation = 0;  // counts changes, for WaitUntil
    std::function<void(const PHONEBUS_REQUEST&)> Hook;
};
