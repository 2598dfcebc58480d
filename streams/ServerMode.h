// Server mode: one listening server object per listed phone that has a client-initiated
// interface, for as long as the media runs. The media opens it when it starts and closes it
// when it stops; between the two it makes and releases objects as the host asks.
//
// One owner for the objects' hold, with a generation: Open begins a generation, Close ends it.
// A StartServer that meets Close either put its objects in before Close took them (and Close
// releases them), or finds its generation ended and makes nothing: what it created meanwhile
// it releases itself before it returns MM_E_NOT_INITIALIZED. Close waits for such calls on
// other threads, so once it returns no object of the ended generation listens. The same holds
// for StopServer: an object made for a phone that a StopServer found gone while the
// StartServer ran is released by that StartServer instead of put in.
//
// Locks: ServerLock (module/LockOrder.h) guards the objects and the generation, and is held
// only to decide and to put objects in or take them out. Objects are created and released,
// and the host called, with no lock held, so a host calling back into server mode, or
// stopping the media, from inside a notification never waits for a lock.
#pragma once

#include <memory>
#include <vector>

#include "devices/Device.h"
#include "module/Owners.h"
#include "platform/HostInterfaces.h"
#include "platform/win32.h"

class CServerObject;

class CServerMode {
public:
    CServerMode();
    // Releases what is left (no lock held): only objects of a generation never closed.
    ~CServerMode();
    CServerMode(const CServerMode&) = delete;
    CServerMode& operator=(const CServerMode&) = delete;

    // The media's start (its starting thread): a new generation; StartServer makes objects.
    void Open();
    // The media's stop. Ends the generation: every StartServer that enters from now on fails
    // with MM_E_NOT_INITIALIZED. Waits for the StartServer calls in flight on other threads
    // (never for one on this thread), giving up once StartWaitMs pass without one ending: a
    // host that holds a call inside its sink's QueryInterface until this thread returns is
    // not waited for longer, and that call still releases what it made. Then releases every
    // object of the generation. Blocks (stream
    // threads, at most 5000 ms each) and calls the host.
    void Close();

    // Host's thread. `phones`: copies of the listed phones that have a client-initiated
    // interface. Makes an object listening on `service` for every one of them that has none;
    // the result of the last creation tried, S_OK when none was needed; MM_E_NOT_INITIALIZED
    // when the generation was closed before the call or during it (nothing of it is left
    // then). May block (stream threads) and calls the sink's QueryInterface.
    HRESULT StartServer(DWORD service, IUnknown* sink,
                        const std::vector<std::unique_ptr<CDevice>>& phones);
    // Host's thread. Releases the objects listening on `service` whose phone is not among
    // `listed` (the device ids listed now). May block and calls the host. S_OK.
    HRESULT StopServer(DWORD service, const std::vector<WORD>& listed);

    static constexpr DWORD StartWaitMs = 10000;

private:
    // What a StartServer under way was told, at its entry.
    struct CEntry {
        unsigned Generation = 0;
        unsigned Stops = 0;
    };
    // What one StopServer found listed, kept while a StartServer runs that began before it.
    struct CStopRecord {
        unsigned Number;
        DWORD Service;
        std::vector<WORD> Listed;
    };

    // Enters a StartServer call into the generation; false when it is closed. ServerLock.
    bool EnterStart(CEntry& entry);
    // A StopServer since `entry` found the phone gone. ServerLock.
    bool LeftSince(const CEntry& entry, WORD deviceId, DWORD service) const;
    // The call on this thread has ended: Close may stop waiting for it.
    void LeaveStart();
    // Waits for the calls in flight on other threads (Close).
    void WaitForStarts();
    bool HasObject(WORD deviceId, DWORD service) const;  // ServerLock

    CRITICAL_SECTION ServerLock;
    std::vector<CServerObject*> Objects;  // ServerLock
    bool Running = false;                 // ServerLock
    unsigned Generation = 0;              // ServerLock; Close moves it on
    std::vector<DWORD> Starting;          // ServerLock; threads inside StartServer now
    unsigned StopCount = 0;               // ServerLock; StopServer calls so far
    std::vector<CStopRecord> Stops;       // ServerLock; emptied when no StartServer runs
    UniqueHandle StartEnded;              // auto-reset; set whenever a StartServer ends
};
