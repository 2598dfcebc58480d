// The simulated machine behind the Win32 layer: device tree, phone driver, registry access,
// and inspection of windows, notifications and open files. One machine per process; tests
// call Reset() between cases.
//
// Threads: every function may be called from any thread while the module's threads use the
// layer. No function holds a machine lock while it runs module code. PlugPhone, UnplugPhone,
// PlugDevice, UnplugDevice and SetNodeClass block until every window concerned has handled
// its WM_DEVICECHANGE (or the broadcast timeout for that window ran out).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "winapi/errors.h"
#include "winapi/types.h"

namespace sim {

// Setup classes of the nodes a phone adds: its parent is a USB device; the interface nodes
// belong to the phone driver's own class.
inline constexpr GUID SetupClassUsb = {
    0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr GUID SetupClassPhone = {
    0x7C1E5A20, 0x3B41, 0x4F6D, {0x9A, 0x55, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69}};

using PhoneId = unsigned;  // never 0, never reused within a process
using NodeId = unsigned;   // the node's DevInst; never 0, never reused within a process

// How the driver answers one kind of request. Delays run on the machine's time scale.
struct Answer {
    enum class Kind { AtOnce, After, Never, Fail, WhenCancelled, WhenStarted };
    Kind What = Kind::AtOnce;
    DWORD DelayMs = 0;  // After
    // Fail: the Win32 error the request fails with, at once; After: non-zero, the error it
    // fails with after the delay.
    DWORD Error = 0;
    // A write the driver completes: at most this many of its bytes are taken and reported.
    DWORD Bytes = 0xFFFFFFFF;
    // 0: every request gets this answer; n: the next n requests do, then the driver answers
    // at once again (Next).
    unsigned Remaining = 0;

    static Answer AtOnce() { return {}; }
    // A write completed at once with only `bytes` of its bytes written.
    static Answer Short(DWORD bytes) { return {Kind::AtOnce, 0, 0, bytes}; }
    static Answer After(DWORD ms) { return {Kind::After, ms, 0}; }
    static Answer FailAfter(DWORD ms, DWORD error) { return {Kind::After, ms, error}; }
    // Left pending until cancelled, the file closed or the phone unplugged.
    static Answer Never() { return {Kind::Never, 0, 0}; }
    static Answer Fail(DWORD error) { return {Kind::Fail, 0, error}; }
    // A driver without the request: it fails at once as Windows fails an unknown code.
    static Answer Unsupported() { return Fail(ERROR_INVALID_FUNCTION); }
    // The answer that comes just after the requester's limit: pending until the requester
    // cancels it or closes its file, then completed as at once (success, its data written),
    // as when the driver's completion wins the race with the cancel.
    static Answer WhenCancelled() { return {Kind::WhenCancelled, 0, 0}; }
    // Preparation only: signalled once every interface of the phone has started.
    static Answer WhenStarted() { return {Kind::WhenStarted, 0, 0}; }
    // This answer for the next `count` requests only: Fail(e).Next(1) fails once.
    Answer Next(unsigned count) const {
        Answer limited = *this;
        limited.Remaining = count;
        return limited;
    }
};

// How a phone's interfaces start when it is plugged. Windows starts a composite device's
// functions one at a time, tens of milliseconds apart, and each started function's interface
// arrives with its own DBT_DEVICEARRIVAL; AllAtOnce makes every interface at once instead.
struct PhoneStart {
    enum class Kind { AllAtOnce, OneByOne };
    Kind How = Kind::AllAtOnce;
    DWORD GapMs = 0;  // OneByOne: before each interface's start, on the machine's time scale
    // OneByOne: interface indexes in the order they start; empty: the layout's order. Indexes
    // left out never start.
    std::vector<std::size_t> Order;

    static PhoneStart AllAtOnce() { return {}; }
    static PhoneStart OneByOne(DWORD gapMs, std::vector<std::size_t> order = {}) {
        return {Kind::OneByOne, gapMs, std::move(order)};
    }
};

// How a phone whose layout names no start starts, until SetPhoneStart; Reset restores it:
// one by one in layout order, a gap apart as Windows starts a composite device's functions.
inline const PhoneStart DefaultPhoneStart = PhoneStart::OneByOne(30);

struct InterfaceSpec {
    GUID InterfaceClass{};
    unsigned InterfaceNumber = 0;               // MI_nn; unique within a phone
    std::optional<std::u16string> ServiceName;  // none: the service-name block stays zero
    DWORD InterfaceFlag = 0;
    std::u16string DeviceName;
    // Answers to control requests by code (absent: at once) and to host writes.
    std::map<DWORD, Answer> Answers;
    Answer Write;
    DWORD OpenError = 0;  // non-zero: CreateFileA on this interface fails with it
    unsigned OpenErrorTimes = 0;  // 0: every open fails so; n: the next n opens, then none
    // The setup class of the function's node: the phone driver's; another, for a function
    // that another driver serves (leave it out of the start order: it never gets this
    // interface); none, for a node whose driver is not installed yet.
    std::optional<GUID> FunctionClass = SetupClassPhone;
};

struct PhoneSpec {
    WORD Vendor = 0;
    WORD Product = 0;
    std::string ParentInstance = "5&ABC&0&2";     // key under Enum\USB\VID_xxxx&PID_xxxx
    std::string ParentIdPrefix = "6&1A2B3C4D&0";  // "ParentIdPrefix" of that key
    std::optional<std::string> Location;          // SPDRP_LOCATION_INFORMATION of the parent
    std::vector<InterfaceSpec> Interfaces;
    // How the driver answers the registration of a preparation event: the request succeeds
    // and the event is signalled at once, after a delay (After), once every interface started
    // (WhenStarted) or never (Never); or the request fails (Fail, FailAfter; Unsupported for
    // a driver without it). Next limits it to the next registrations, then at once.
    Answer Preparation;
    std::optional<PhoneStart> Start;  // none: the machine's setting (SetPhoneStart)
};

struct DeviceSpec {
    std::vector<std::string> HardwareIds;  // first is the most specific
    std::optional<GUID> SetupClass;        // none: the node has no class (GUID_NULL)
    std::optional<std::string> Location;
    std::string InstanceId;  // empty: the first hardware id, "\" and a serial
};

// ---- machine ----
// Removes every device and the driver state (pending requests fail with ERROR_GEN_FAILURE),
// empties the registry, clears injected faults, releases held calls, turns handle reuse off
// and restores time scale 1.0 and DefaultPhoneStart. Plugs still starting interfaces end
// before it returns. Windows, classes and notifications belong to their threads
// and stay.
void Reset();
// Hands a closed kernel handle's value to the next object made, as the system's handle
// table does, so that a use of a closed handle reaches another object. Off by default:
// values then come back only when the counter wraps.
void SetHandleReuse(bool reuse);
// How long a device broadcast waits for one window's thread (real milliseconds, 5000 by
// default); a thread that does not pump in that time misses the message.
void SetBroadcastTimeout(DWORD ms);

// How phones plugged from now on start when their layout names no start.
void SetPhoneStart(const PhoneStart& start);

// ---- phones ----
// Adds the parent node USB\VID_xxxx&PID_xxxx\<ParentInstance> (class USB) and per
// interface a child node USB\VID_xxxx&PID_xxxx&MI_nn\<ParentIdPrefix>&00nn (in layout order,
// which is the order SetupAPI lists them in) with its interface
// \\?\usb#vid_xxxx&pid_xxxx&mi_nn#<prefix lower-case>&00nn#{class lower-case}; writes
// HKLM\SYSTEM\CurrentControlSet\Enum\USB\VID_xxxx&PID_xxxx\<ParentInstance> "ParentIdPrefix".
// All at once: makes every node and interface, then broadcasts DBT_DEVNODES_CHANGED, and per
// interface DBT_DEVNODES_CHANGED and DBT_DEVICEARRIVAL. One by one: makes the nodes and
// broadcasts DBT_DEVNODES_CHANGED; then per interface in start order waits the gap, enters
// Call::InterfaceStart (held there by HoldCalls; an injected failure leaves that function
// unstarted, without its interface), makes the interface and broadcasts DBT_DEVNODES_CHANGED
// and its DBT_DEVICEARRIVAL. Returns once every interface started or the phone was unplugged
// meanwhile (from another thread).
PhoneId PlugPhone(const PhoneSpec& layout);
// As PlugPhone, but returns once the nodes are made: the interfaces start on a thread of the
// machine, so that a test can act between starts (unplug, hold, send). WaitStarted waits for
// the end.
PhoneId BeginPlugPhone(const PhoneSpec& layout);
// Waits until the phone's plug ended: every interface started, or the phone left (real ms).
bool WaitStarted(PhoneId phone, DWORD timeoutMs);
// Interfaces of the phone started so far.
std::size_t StartedInterfaces(PhoneId phone);
// Fails pending and later requests with ERROR_GEN_FAILURE, signals the removal events,
// removes the started interfaces (the rest never start) and the nodes (they stay as
// non-present nodes, as the registry keys do), then broadcasts DBT_DEVICEREMOVECOMPLETE per
// interface and DBT_DEVNODES_CHANGED. A start whose arrival is being broadcast from another
// thread finishes its broadcast first, so that every window hears the removal after the
// arrival, as Windows sends them: a window procedure that unplugs the phone whose arrival
// another window is still handling waits out that window's broadcast timeout.
// The machine then forgets the phone: the calls below that name it throw std::out_of_range
// (the queries of the pipe and of requests answer 0 or nothing, PhoneSend and unplugging
// again do nothing), and its removed interfaces stay only until the same paths come back.
void UnplugPhone(PhoneId phone);
// Phones the machine keeps a record of: those plugged.
std::size_t PhoneRecords();

std::string InterfacePath(PhoneId phone, std::size_t interfaceIndex);
// The plugged phone's interfaces.
std::size_t InterfaceCount(PhoneId phone);
std::string InterfaceInstanceId(PhoneId phone, std::size_t interfaceIndex);
std::string ParentInstanceId(PhoneId phone);
NodeId PhoneNode(PhoneId phone);
NodeId InterfaceNode(PhoneId phone, std::size_t interfaceIndex);

// Driver behaviour after plugging (the plugged layout's values hold until then).
void SetRequestAnswer(PhoneId phone, std::size_t interfaceIndex, DWORD code, Answer answer);
void SetWriteAnswer(PhoneId phone, std::size_t interfaceIndex, Answer answer);
void SetOpenError(PhoneId phone, std::size_t interfaceIndex, DWORD error, unsigned times = 0);
void SetPreparation(PhoneId phone, Answer answer);

// ---- phone side of an interface's byte pipe ----
// Queues one chunk for host reads: a read takes from the first chunk only, at most its
// buffer; the rest stays first. An empty chunk completes one read with 0 bytes. While no
// device file is open on the interface the chunk is lost, and what nobody read goes when
// the last file is closed, as with a real driver.
void PhoneSend(PhoneId phone, std::size_t interfaceIndex, std::vector<BYTE> chunk);
// Queues a read failure: the read that takes it fails with `error`.
void PhoneSendError(PhoneId phone, std::size_t interfaceIndex, DWORD error);
// Takes every byte the host wrote so far (not those handed to a phone application).
std::vector<BYTE> PhoneReceive(PhoneId phone, std::size_t interfaceIndex);
// Waits until at least `count` written bytes are waiting for PhoneReceive (real ms).
bool PhoneWaitReceived(PhoneId phone, std::size_t interfaceIndex, std::size_t count,
                       DWORD timeoutMs);
// A simulated phone application: called with the bytes of each completed host write,
// instead of keeping them for PhoneReceive, on the thread that completes the write, with no
// machine lock held. It may call PhoneSend, and move the bytes there. An empty function
// removes it (also from a phone the machine has forgotten).
using PhoneApplication = std::function<void(std::vector<BYTE> written)>;
void SetPhoneApplication(PhoneId phone, std::size_t interfaceIndex, PhoneApplication app);

// ---- requests in flight on one interface ----
enum class RequestKind { Read, Write, Control };
std::size_t PendingRequests(PhoneId phone, std::size_t interfaceIndex, RequestKind kind);
// Waits until at least `count` requests of the kind are pending (real ms).
bool WaitPendingRequests(PhoneId phone, std::size_t interfaceIndex, RequestKind kind,
                         std::size_t count, DWORD timeoutMs);
// Open device files on the interface, and removal events registered for the phone.
std::size_t OpenFiles(PhoneId phone, std::size_t interfaceIndex);
// Successful opens of the interface so far: a phone application sees a new session by it.
std::size_t InterfaceOpens(PhoneId phone, std::size_t interfaceIndex);
std::size_t RemovalEvents(PhoneId phone);
// Signals the removal events registered for the phone and nothing else: a driver that tells
// of the removal before it fails the requests in flight (UnplugPhone fails them first).
void SignalRemoval(PhoneId phone);

// ---- devices known only by hardware ids ----
// Adds a present node and broadcasts DBT_DEVNODES_CHANGED.
NodeId PlugDevice(const DeviceSpec& layout);
void UnplugDevice(NodeId node);
// Changes the node's setup class (none: GUID_NULL) and broadcasts DBT_DEVNODES_CHANGED.
void SetNodeClass(NodeId node, std::optional<GUID> setupClass);
// SetupDiGetClassDevsA for this class (setup or interface class) fails with `error` while
// set; 0 clears.
void SetClassDevsError(const GUID& classGuid, DWORD error);

// ---- injected failures and holds of system calls ----
// InterfaceStart: the start of one function of a phone plugged one by one (PlugPhone).
enum class Call { CreateWindow, RegisterDeviceNotification, CreateThread, InterfaceStart };
// Calls of the kind (CreateWindowExA, RegisterDeviceNotificationA, CreateThread) fail with
// `error`, returning null with the last error set; a failed start leaves its function
// without an interface. `count` of them, after `skip` that go through. A new setting
// replaces the earlier one; error 0 clears it.
void FailCalls(Call call, DWORD error, unsigned skip = 0, unsigned count = 1);
// Calls of the kind wait on entry, holding no lock, until ReleaseCalls, or until PassCalls
// lets them go on one by one.
void HoldCalls(Call call);
void ReleaseCalls(Call call);
// Lets the next `count` calls of a held kind go on (those held now first); the hold stays.
void PassCalls(Call call, unsigned count = 1);
// Waits until at least `count` calls of the kind are held, those let go by PassCalls not
// counted (real ms).
bool WaitHeldCalls(Call call, std::size_t count, DWORD timeoutMs);

// ---- system registry (HKEY_LOCAL_MACHINE unless a root is given) ----
void RegistryWriteString(const std::string& key, const std::string& name, const std::string& value,
                         HKEY root = nullptr);
void RegistryWriteDword(const std::string& key, const std::string& name, DWORD value,
                        HKEY root = nullptr);
std::optional<std::string> RegistryReadString(const std::string& key, const std::string& name,
                                              HKEY root = nullptr);
std::optional<DWORD> RegistryReadDword(const std::string& key, const std::string& name,
                                       HKEY root = nullptr);
void RegistryDeleteTree(const std::string& key, HKEY root = nullptr);

// ---- inspection ----
struct WindowInfo {
    HWND Window;
    std::string ClassName;
    std::string Title;
    DWORD OwnerThread;
    bool Visible;
};
std::vector<WindowInfo> Windows();
std::size_t WindowClasses();
std::size_t DeviceNotifications();
std::size_t OpenDeviceFiles();
std::size_t DeviceInfoSets();
std::size_t Handles();  // live kernel handles
// Threads made by CreateThread that have not ended (their handles may be closed already).
std::size_t Threads();

}  // namespace sim
