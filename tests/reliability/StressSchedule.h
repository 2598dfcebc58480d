// The seeded stress schedule: on the simulated machine, four phones and two devices known by
// hardware id come and go while the host opens streams on every service, moves frames both
// ways, starts and stops server mode, refreshes and restarts the media, and the driver
// misbehaves. After every step the invariants are checked; the first broken one ends the run
// with the seed and the step that replay it.
//
// Threads: Run is called on one thread (the host's); the module's threads only reach the
// host objects, which keep their own locks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim/Machine.h"
#include "tests/common/CleanTeardown.h"
#include "tests/common/LogCapture.h"
#include "tests/reliability/StressHosts.h"

namespace stress {

struct Options {
    unsigned Seed = 0;
    unsigned Cycles = 500;    // plug/unplug cycles of phones and devices together
    DWORD SlackMs = 500;      // real time a call may take beyond its scaled limit
    double TimeScale = 0.01;  // the 5000 ms settle delay takes 50 ms
    // Machine steps a plug may take (each off unless asked for): the phone's functions start
    // one by one in a drawn order and gap; one request fails once; one answer comes after its
    // requester's limit, or the preparation late. A phone plugged so must still end up listed
    // with every service and its name, within ConvergeMs of its plug.
    bool StaggeredStarts = false;
    bool OneOffFailures = false;
    bool LateAnswers = false;
    // On the time scale: the longest drawn preparation (3 s), one late answer's limit (5 s),
    // then discovery's bound from a quiet machine: three request limits and the longest
    // back-off step (8 s).
    double ConvergeMs = 3000 + 5000 + 3 * 5000 + 8000;
};

// What a run did, for the report line.
struct Figures {
    unsigned Steps = 0, Cycles = 0, Opens = 0, Restarts = 0, Faults = 0, HandedOver = 0;
    unsigned StartingOpens = 0;  // streams opened on a phone while its functions started
    std::uint64_t FramesIn = 0, FramesOut = 0;
    std::map<std::string, double> LongestScaledMs;  // by call
};

// How a phone's driver misbehaves for the whole time it is plugged.
enum class Fault {
    None, OpenRefused, NameRequestFails, NameRequestNever, RemovalRequestFails,
    RemovalRequestNever, WriteNever, DeviceInfoSlow,
    DeviceInfoNever,  // the name is given up: the phone is reported without one
    Count
};

class Schedule {
public:
    explicit Schedule(const Options& options);
    ~Schedule();
    Schedule(const Schedule&) = delete;
    Schedule& operator=(const Schedule&) = delete;

    // Runs to the end; the broken invariants (empty: none).
    std::vector<std::string> Run();
    const Figures& Result() const { return Done; }

private:
    struct Phone {
        sim::PhoneId Id = 0;
        WORD Product = 0;
        WORD LastId = 0;  // the device id it was last listed with
        bool Plugged = false;
        Fault Trouble = Fault::None;
        std::size_t TroubleInterface = 0;
        bool Stepped = false;  // plugged with machine steps: its picture must converge
        enum class Server { None, Listening, Spent } Listener = Server::None;
    };
    struct Device {
        sim::NodeId Node = 0;
        bool Plugged = false;
    };
    struct Stream {
        IDataStreamMM* Object = nullptr;
        std::shared_ptr<StreamCallback> Host;
        std::size_t PhoneIndex = 0;
        std::size_t Interface = 0;
        bool Incoming = false;
        Layout FrameLayout = Layout::Obex;
        std::uint32_t ToHost = 0;   // frames the phone sent
        std::uint32_t ToPhone = 0;  // frames the host sent
    };

    void Step();
    // `replaced`: the id the phone was listed under before it left; it must come back anew.
    void PlugPhone(std::size_t index, WORD replaced = 0);
    // `awaitRemoval` false: the phone comes back at once, before its removal may show.
    void UnplugPhone(std::size_t index, bool awaitRemoval = true);
    void ReplugPhone(std::size_t index);
    // Draws the machine steps of the run's options into the layout; what they are, for the
    // story (empty: none).
    std::string AddMachineSteps(sim::PhoneSpec& layout);
    // The listed phone offers every service within the bound.
    void ExpectConverged(const Phone& phone);
    // Plugs a phone whose functions start one by one, and while they start opens its OBEX
    // services wherever it is listed already (not as `replaced`): a service may be missing
    // yet, but one that opens talks to its own function.
    sim::PhoneId PlugOpeningWhileStarting(const sim::PhoneSpec& layout, const Phone& phone,
                                          WORD replaced);
    void PlugDevice(std::size_t index);
    void UnplugDevice(std::size_t index);
    void OpenStream();
    void DataToHost();
    void DataToPhone();
    void FailRead();
    void DropStream();
    void StartServer();
    void StopServer();
    void PhoneStartsSession();
    void Restart();
    // What the host finds once the media stopped: every stream lost once, then let go; the
    // media initialised again and the phones reported again.
    void AfterMediaStopped();
    void Finish();

    // Hostile hosts (StressHostile.cpp): one of them per step.
    void HostileCall();
    void CloseRacingFrames();
    void OpenRightAfterClose();
    void ReleaseOnAnotherThread();
    void StopInsideLoss();
    void CallBackInsideHandOver();
    void StopTwiceKeepingStreams();

    void LetGo(std::size_t streamIndex, bool close);
    void CheckAfterStep();
    std::string Mark(const Phone& phone) const;
    static bool Reported(const Phone& phone) {
        return phone.Plugged;
    }
    bool InUse(std::size_t phone, std::size_t interfaceIndex) const;
    // Runs a host call and records a violation when it blocked past `limitMs` on the time
    // scale (with the slack for scheduling).
    HRESULT Timed(const std::string& call, double limitMs, const std::function<HRESULT()>& body);
    void Expect(bool holds, const std::string& what);
    // Keeps the last steps' story, printed with a failure.
    void Note(const std::string& what);
    template <class T>
    T& Pick(std::vector<T>& items) {
        return items[Random() % items.size()];
    }

    const Options Settings;
    std::mt19937 Random;
    Figures Done;
    Violations Broken;
    LogCapture Log;
    MediaHost Host{Broken};
    ServerSink Sink{Broken};
    IUnknown* Module = nullptr;
    IMediaMM* Media = nullptr;
    IServerModeMM* Server = nullptr;
    bool Initialized = false;
    std::vector<Phone> Phones;
    std::vector<Device> Devices;
    std::vector<Stream> Streams;
    std::vector<std::shared_ptr<StreamCallback>> FormerHosts;  // checked for late calls
    std::deque<std::string> Recent;
    CleanTeardown Clean;
};

}  // namespace stress
