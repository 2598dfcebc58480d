#include "tests/reliability/StressSchedule.h"
#include "tests/reliability/StressWatchdog.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "module/Exports.h"
#include "module/Owners.h"
#include "module/Results.h"
#include "platform/PhoneDriver.h"
#include "platform/TavTools.h"
#include "winapi/timescale.h"

namespace stress {
namespace {

constexpr DWORD WaitMs = 10000;  // real time for what must come; a miss is a violation
constexpr std::size_t MaxStreams = 12;

// Interfaces of every phone, by index, and the service each stream opens there.
enum : std::size_t { Obex, Sync, Dm, Client, Kelvaro, Escape, Service5, InterfaceCount };
constexpr std::size_t NoInterface = SIZE_MAX;
std::size_t InterfaceOf(DWORD service) {
    switch (service) {
        case 1: case 2: return Obex;
        case 3: return Sync;
        case 4: return Dm;
        case 5: return Service5;
        case 128: return Escape;
        default: return NoInterface;
    }
}
constexpr DWORD Services[] = {0, 1, 2, 3, 4, 5, 128, 7, 255};

sim::InterfaceSpec Interface(const GUID& interfaceClass, unsigned number,
                             std::optional<std::u16string> service) {
    sim::InterfaceSpec entry;
    entry.InterfaceClass = interfaceClass;
    entry.InterfaceNumber = number;
    entry.ServiceName = std::move(service);
    entry.DeviceName = u"Stress Phone";
    return entry;
}

sim::PhoneSpec PhoneLayout(WORD product) {
    sim::PhoneSpec phone;
    phone.Vendor = 0x1234;
    phone.Product = product;
    phone.ParentInstance = "5&ABC&0&" + std::to_string(product);
    phone.ParentIdPrefix = "6&1A2B3C4D&" + std::to_string(product);
    phone.Interfaces = {Interface(GUID_PHONE_INTERFACE, 0, u"OBEX File Transfer"),
                        Interface(GUID_PHONE_INTERFACE, 1, u"SYNCML-SYNC"),
                        Interface(GUID_PHONE_INTERFACE, 2, u"SYNCML-DM"),
                        Interface(GUID_PHONE_INTERFACE, 3, u"SYNCML-SYNC-CLIENT-INIT"),
                        Interface(GUID_PHONE_INTERFACE, 4, u"Kelvaro Services"),
                        Interface(GUID_PHONE_SERVICE0_INTERFACE, 5, std::nullopt),
                        Interface(GUID_PHONE_SERVICE5_INTERFACE, 6, std::nullopt)};
    return phone;
}

// The two configured devices: one with a device class (status 1), one without (status 2).
struct Configured {
    const char* Name;
    DWORD Vendor, Minimum, Maximum;
    const char* HardwareId;
    bool WithClass;
};
constexpr Configured ConfiguredDevices[] = {
    {"ModemA", 0x2345, 0x10, 0x20, "USB\\VID_2345&PID_0015", true},
    {"ModemB", 0x2346, 0x30, 0x40, "USB\\VID_2346&PID_0031", false}};

const char* FaultName(Fault fault) {
    static const char* const names[] = {"none", "open refused", "name request fails",
                                        "name request never", "removal request fails",
                                        "removal request never", "write never",
                                        "slow device info", "device info never"};
    return names[static_cast<int>(fault)];
}

std::string Hex(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
    return text;
}

}  // namespace

Schedule::Schedule(const Options& options) : Settings(options), Random(options.Seed) {
    sim::Reset();
    sim::SetHandleReuse(true);
    winapi::SetTimeScale(Settings.TimeScale);
    UniqueBstr base(TavGetRegistryBase());
    for (const Configured& device : ConfiguredDevices) {
        const std::string key = WideToNarrow(base.get()) + "Configurations\\" + device.Name;
        sim::RegistryWriteDword(key, "VendorID", device.Vendor);
        sim::RegistryWriteDword(key, "ProdIDMin", device.Minimum);
        sim::RegistryWriteDword(key, "ProdIDMax", device.Maximum);
    }
    Clean.Start();
    for (WORD i = 0; i < 4; ++i) {
        Phone phone;
        phone.Product = static_cast<WORD>(0x00A1 + i);
        Phones.push_back(phone);
    }
    Devices.resize(2);
}

Schedule::~Schedule() {
    winapi::SetTimeScale(1.0);
    sim::Reset();
}

std::vector<std::string> Schedule::Run() {
    std::vector<std::string> failures;
    auto collect = [&] {
        std::vector<std::string> found = Broken.Take();
        if (found.empty()) return;
        std::string story = "the last steps:";
        for (const std::string& line : Recent) story += "\n  " + line;
        for (std::string& what : found) {
            failures.push_back("step " + std::to_string(Done.Steps) + ": " + what);
        }
        failures.push_back(story);
    };
    Expect(TavLoadModule(0, &Module) == S_OK, "TavLoadModule");
    Expect(Module->QueryInterface(IID_IMediaMM, reinterpret_cast<void**>(&Media)) == S_OK,
           "IMediaMM");
    Expect(Module->QueryInterface(IID_IServerModeMM, reinterpret_cast<void**>(&Server)) == S_OK,
           "IServerModeMM");
    Expect(Timed("Initialize", 15000, [&] { return Media->Initialize(&Host); }) == S_OK,
           "Initialize");
    Initialized = true;
    collect();
    StepWatchdog watchdog(Settings.Seed, std::chrono::seconds(180));
    while (failures.empty() && Done.Cycles < Settings.Cycles) {
        ++Done.Steps;
        watchdog.Beat(Done.Steps);
        Step();
        CheckAfterStep();
        collect();
    }
    ++Done.Steps;
    Finish();
    collect();
    return failures;
}

void Schedule::Step() {
    enum Action {
        PlugPhoneStep, UnplugPhoneStep, PlugDeviceStep, UnplugDeviceStep, OpenStep, ToHostStep,
        ToPhoneStep, FailReadStep, DropStep, StartServerStep, StopServerStep, SessionStep,
        RefreshStep, RestartStep, ReplugStep, HostileStep
    };
    static const std::vector<std::pair<Action, unsigned>> weights = {
        {PlugPhoneStep, 4}, {UnplugPhoneStep, 3}, {PlugDeviceStep, 2}, {UnplugDeviceStep, 2},
        {OpenStep, 8},      {ToHostStep, 6},      {ToPhoneStep, 6},    {FailReadStep, 1},
        {DropStep, 4},      {StartServerStep, 2}, {StopServerStep, 1}, {SessionStep, 3},
        {RefreshStep, 1},   {RestartStep, 1},     {ReplugStep, 2},     {HostileStep, 4}};
    unsigned total = 0;
    for (const auto& entry : weights) total += entry.second;
    unsigned draw = Random() % total;
    Action action = weights.front().first;
    for (const auto& entry : weights) {
        if (draw < entry.second) {
            action = entry.first;
            break;
        }
        draw -= entry.second;
    }
    std::vector<std::size_t> plugged, unplugged;
    for (std::size_t i = 0; i < Phones.size(); ++i) {
        (Phones[i].Plugged ? plugged : unplugged).push_back(i);
    }
    switch (action) {
        case PlugPhoneStep:
            if (!unplugged.empty()) PlugPhone(Pick(unplugged));
            break;
        case UnplugPhoneStep:
            if (!plugged.empty()) UnplugPhone(Pick(plugged));
            break;
        case PlugDeviceStep: {
            const std::size_t index = Random() % Devices.size();
            if (!Devices[index].Plugged) PlugDevice(index);
            break;
        }
        case UnplugDeviceStep: {
            const std::size_t index = Random() % Devices.size();
            if (Devices[index].Plugged) UnplugDevice(index);
            break;
        }
        case OpenStep: OpenStream(); break;
        case ToHostStep: DataToHost(); break;
        case ToPhoneStep: DataToPhone(); break;
        case FailReadStep: FailRead(); break;
        case DropStep: DropStream(); break;
        case StartServerStep: StartServer(); break;
        case StopServerStep: StopServer(); break;
        case SessionStep: PhoneStartsSession(); break;
        case RefreshStep:
            Note("Refresh");
            Expect(Timed("Refresh", 5000, [&] { return Media->Refresh(); }) == S_OK, "Refresh");
            break;
        case RestartStep: Restart(); break;
        case ReplugStep:
            if (!plugged.empty()) ReplugPhone(Pick(plugged));
            break;
        case HostileStep: HostileCall(); break;
    }
}

std::string Schedule::Mark(const Phone& phone) const {
    char text[16];
    std::snprintf(text, sizeof text, "PID_%04X", phone.Product);
    return text;
}

void Schedule::PlugPhone(std::size_t index, WORD replaced) {
    Phone& phone = Phones[index];
    sim::PhoneSpec layout = PhoneLayout(phone.Product);
    phone.Trouble = Random() % 2 == 0 ? Fault::None
                                      : static_cast<Fault>(1 + Random() % (int(Fault::Count) - 1));
    static const std::vector<std::size_t> streamInterfaces = {Obex, Sync, Dm, Escape, Service5};
    static const std::vector<std::size_t> named = {Sync, Dm};
    std::vector<std::size_t> choices = streamInterfaces;
    switch (phone.Trouble) {
        case Fault::OpenRefused: choices = {Sync, Dm, Escape, Service5}; break;
        case Fault::NameRequestFails:
        case Fault::NameRequestNever: choices = named; break;
        case Fault::DeviceInfoSlow:
        case Fault::DeviceInfoNever: choices = {Obex}; break;
        default: break;
    }
    phone.TroubleInterface = Pick(choices);
    sim::InterfaceSpec& troubled = layout.Interfaces[phone.TroubleInterface];
    switch (phone.Trouble) {
        case Fault::None: break;
        case Fault::OpenRefused: troubled.OpenError = ERROR_ACCESS_DENIED; break;
        case Fault::NameRequestFails:
            troubled.Answers[IOCTL_USBPHONE_GET_SERVICE_NAME] = sim::Answer::Fail(ERROR_GEN_FAILURE);
            break;
        case Fault::NameRequestNever:
            troubled.Answers[IOCTL_USBPHONE_GET_SERVICE_NAME] = sim::Answer::Never();
            break;
        case Fault::RemovalRequestFails:
            troubled.Answers[IOCTL_USBPHONE_REGISTER_REMOVAL_EVENT] =
                sim::Answer::Fail(ERROR_GEN_FAILURE);
            break;
        case Fault::RemovalRequestNever:
            troubled.Answers[IOCTL_USBPHONE_REGISTER_REMOVAL_EVENT] = sim::Answer::Never();
            break;
        case Fault::WriteNever: troubled.Write = sim::Answer::Never(); break;
        case Fault::DeviceInfoSlow:
            troubled.Answers[IOCTL_USBPHONE_GET_DEVICE_INFO] = sim::Answer::After(3000);
            break;
        case Fault::DeviceInfoNever:
            troubled.Answers[IOCTL_USBPHONE_GET_DEVICE_INFO] = sim::Answer::Never();
            break;
        case Fault::Count: break;
    }
    if (phone.Trouble != Fault::None) ++Done.Faults;
    // Without the machine-step shapes a phone starts all at once, as the schedule expects.
    layout.Start = sim::PhoneStart::AllAtOnce();
    const std::string steps = phone.Trouble == Fault::None ? AddMachineSteps(layout) : "";
    phone.Stepped = !steps.empty();
    Note("plug " + Mark(phone) + " with " + FaultName(phone.Trouble) + " on interface " +
         std::to_string(phone.TroubleInterface) + steps);
    phone.Id = Initialized && layout.Start->How == sim::PhoneStart::Kind::OneByOne
                   ? PlugOpeningWhileStarting(layout, phone, replaced)
                   : sim::PlugPhone(layout);
    phone.Plugged = true;
    phone.Listener = Phone::Server::None;
    if (Initialized && Reported(phone)) {
        Expect(Host.WaitListedAnew(Mark(phone), replaced, WaitMs),
               "phone " + Mark(phone) + " reported, with " + FaultName(phone.Trouble) +
                   " on interface " + std::to_string(phone.TroubleInterface));
        phone.LastId = Host.IdOf(Mark(phone));
        Note("  listed as " + std::to_string(phone.LastId));
        if (phone.Stepped) ExpectConverged(phone);
    }
}

std::string Schedule::AddMachineSteps(sim::PhoneSpec& layout) {
    std::string story;
    if (Settings.StaggeredStarts) {
        std::vector<std::size_t> order(InterfaceCount);
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), Random);
        const DWORD gap = Random() % 80;
        layout.Start = sim::PhoneStart::OneByOne(gap, order);
        story += ", started one by one " + std::to_string(gap) + " ms apart in the order";
        for (std::size_t index : order) story += " " + std::to_string(index);
    }
    std::vector<std::size_t> named = {Obex, Sync, Dm, Client, Kelvaro};
    if (Settings.OneOffFailures) {
        const std::size_t at = Pick(named);
        sim::InterfaceSpec& entry = layout.Interfaces[at];
        const sim::Answer once = sim::Answer::Fail(ERROR_GEN_FAILURE).Next(1);
        switch (Random() % 4) {
            case 0:
                entry.Answers[IOCTL_USBPHONE_GET_SERVICE_NAME] = once;
                story += ", the service name of " + std::to_string(at) + " fails once";
                break;
            case 1:
                layout.Interfaces[Obex].Answers[IOCTL_USBPHONE_GET_DEVICE_INFO] = once;
                story += ", the device name fails once";
                break;
            case 2:
                layout.Preparation = once;
                story += ", the preparation fails once";
                break;
            default:
                entry.OpenError = ERROR_ACCESS_DENIED;
                entry.OpenErrorTimes = 1;
                story += ", the open of " + std::to_string(at) + " fails once";
                break;
        }
        ++Done.Faults;
    }
    if (Settings.LateAnswers) {
        const std::size_t at = Pick(named);
        switch (Random() % 3) {
            case 0:
                layout.Interfaces[at].Answers[IOCTL_USBPHONE_GET_SERVICE_NAME] =
                    sim::Answer::WhenCancelled().Next(1);
                story += ", the service name of " + std::to_string(at) + " comes after its limit";
                break;
            case 1:
                layout.Interfaces[Obex].Answers[IOCTL_USBPHONE_GET_DEVICE_INFO] =
                    sim::Answer::WhenCancelled().Next(1);
                story += ", the device name comes after its limit";
                break;
            default: {
                const DWORD delay = Random() % 3000;
                layout.Preparation =
                    Random() % 2 == 0 ? sim::Answer::After(delay) : sim::Answer::WhenStarted();
                story += ", the preparation is signalled " +
                         (layout.Preparation.What == sim::Answer::Kind::After
                              ? "after " + std::to_string(delay) + " ms"
                              : std::string("once every function started"));
                break;
            }
        }
        ++Done.Faults;
    }
    return story;
}

sim::PhoneId Schedule::PlugOpeningWhileStarting(const sim::PhoneSpec& layout,
                                                const Phone& phone, WORD replaced) {
    const sim::PhoneId id = sim::BeginPlugPhone(layout);
    do {
        const WORD listed = Host.IdOf(Mark(phone));
        if (listed == 0 || listed == replaced) continue;
        for (DWORD service : {1u, 2u}) {
            IDataStreamMM* stream = nullptr;
            if (FAILED(Media->OpenStream(listed, service, &stream)) || stream == nullptr) {
                continue;
            }
            ++Done.StartingOpens;
            // The interfaces open without sharing: no probe shares the OBEX interface with it.
            Expect(sim::OpenFiles(id, Obex) == 1,
                   "OpenStream " + Mark(phone) + " service " + std::to_string(service) +
                       " while its functions start: opened another function's interface");
            stream->Close();
            stream->Release();
        }
    } while (!sim::WaitStarted(id, 1));
    return id;
}

void Schedule::ExpectConverged(const Phone& phone) {
    // The plug returned once every function started; its requests are answered (or run into
    // their limits) by then or soon after. Discovery promises the whole picture within its
    // bound of that, and only then: until the bound a service may still be missing, and the
    // client-initiated interface that server mode needs may still be unknown although every
    // service shows. So the picture is read at the bound, and streams and server mode meet
    // the phone only after it.
    std::this_thread::sleep_for(std::chrono::microseconds(
        static_cast<long long>(Settings.ConvergeMs * 1000.0 * Settings.TimeScale)));
    std::string wrong;
    // As the phone shows plugged without steps: services 1-5 by their interfaces, not 0
    // (its interface is the one service 128 opens), the rest answered without looking.
    for (DWORD service : Services) {
        const bool offered = service > 5 || InterfaceOf(service) != NoInterface;
        if ((Media->CheckService(phone.LastId, service) == S_OK) != offered) {
            wrong += " " + std::to_string(service);
        }
    }
    if (!wrong.empty()) {
        Broken.Add("phone " + Mark(phone) + " plugged with machine steps: services" + wrong +
                   " still wrong after " + std::to_string(static_cast<long>(Settings.ConvergeMs)) +
                   " ms");
    }
    Expect(Host.NameOf(Mark(phone)) == "Stress Phone",
           "phone " + Mark(phone) + " plugged with machine steps: its name after the bound");
}

void Schedule::UnplugPhone(std::size_t index, bool awaitRemoval) {
    Phone& phone = Phones[index];
    Note("unplug " + Mark(phone));
    sim::UnplugPhone(phone.Id);
    phone.Plugged = false;
    phone.Listener = Phone::Server::None;
    ++Done.Cycles;
    if (awaitRemoval) {
        Expect(Host.WaitListed(Mark(phone), false, WaitMs), "phone " + Mark(phone) + " removed");
    }
    // Every advised stream of the phone learns of the loss, once; then the host lets go.
    for (std::size_t i = Streams.size(); i-- > 0;) {
        if (Streams[i].PhoneIndex != index) continue;
        StreamCallback& host = *Streams[i].Host;
        Expect(host.WaitLost(WaitMs), host.Label() + ": no ConnectionLost when its phone left");
        Expect(host.LostCount() == 1,
               host.Label() + ": ConnectionLost " + std::to_string(host.LostCount()) + " times");
        LetGo(i, Random() % 2 == 0 || Streams[i].Incoming);
    }
}

// Out and back in at once, maybe while a pass still probes the phone: the host must see it
// leave and arrive anew, with every service of the new instance.
void Schedule::ReplugPhone(std::size_t index) {
    const WORD before = Phones[index].LastId;
    Note("re-plug " + Mark(Phones[index]));
    UnplugPhone(index, false);
    PlugPhone(index, Initialized ? before : 0);
}

void Schedule::PlugDevice(std::size_t index) {
    const Configured& kind = ConfiguredDevices[index];
    sim::DeviceSpec node;
    node.HardwareIds = {kind.HardwareId};
    node.Location = "Port_#000" + std::to_string(index + 1);
    if (kind.WithClass) {
        node.SetupClass = sim::SetupClassUsb;
    } else {
        node.SetupClass = std::nullopt;
    }
    Note(std::string("plug ") + kind.Name);
    Devices[index].Node = sim::PlugDevice(node);
    Devices[index].Plugged = true;
    if (Initialized) {
        Expect(Host.WaitListed(kind.Name, true, WaitMs), std::string(kind.Name) + " reported");
    }
}

void Schedule::UnplugDevice(std::size_t index) {
    Note(std::string("unplug ") + ConfiguredDevices[index].Name);
    sim::UnplugDevice(Devices[index].Node);
    Devices[index].Plugged = false;
    ++Done.Cycles;
}

bool Schedule::InUse(std::size_t phone, std::size_t interfaceIndex) const {
    return std::any_of(Streams.begin(), Streams.end(), [&](const Stream& stream) {
        return stream.PhoneIndex == phone && stream.Interface == interfaceIndex;
    });
}

void Schedule::OpenStream() {
    if (Streams.size() >= MaxStreams) return;
    const std::size_t index = Random() % Phones.size();
    Phone& phone = Phones[index];
    const DWORD service = Services[Random() % std::size(Services)];
    const std::size_t interfaceIndex = InterfaceOf(service);
    IDataStreamMM* stream = nullptr;
    const HRESULT result = Timed("OpenStream", 5000, [&] {
        return Media->OpenStream(phone.LastId, service, &stream);
    });
    const std::string what =
        "OpenStream " + Mark(phone) + " service " + std::to_string(service) + ": " + Hex(result);
    Note(what);
    if (!Reported(phone)) {
        Expect(result == MM_E_DEVICE_NOT_FOUND, what);
        return;
    }
    // The driver's faults change what discovery filed or what opens; elsewhere the result is
    // exact.
    const bool strict =
        phone.Trouble == Fault::None || phone.Trouble == Fault::WriteNever ||
        phone.Trouble == Fault::DeviceInfoSlow || phone.Trouble == Fault::DeviceInfoNever ||
        ((phone.Trouble == Fault::OpenRefused || phone.Trouble == Fault::RemovalRequestFails ||
          phone.Trouble == Fault::RemovalRequestNever) &&
         interfaceIndex != phone.TroubleInterface);
    if (strict) {
        const HRESULT expected = interfaceIndex == NoInterface ? MM_E_NO_SERVICE
                                 : InUse(index, interfaceIndex) ? MM_E_OPEN_FAILED
                                                                : S_OK;
        Expect(result == expected, what + " where " + Hex(expected) + " was due");
    } else {
        Expect(result == S_OK || result == MM_E_NO_SERVICE || result == MM_E_OPEN_FAILED, what);
    }
    Expect(SUCCEEDED(result) == (stream != nullptr), what + ": the stream pointer");
    if (FAILED(result) || stream == nullptr) return;
    ++Done.Opens;
    Stream opened;
    opened.Object = stream;
    opened.PhoneIndex = index;
    opened.Interface = interfaceIndex;
    opened.FrameLayout = service == 128 ? Layout::Escape : Layout::Obex;
    opened.Host = std::make_shared<StreamCallback>(
        Broken, opened.FrameLayout,
        Mark(phone) + " service " + std::to_string(service) + " #" + std::to_string(Done.Opens));
    Expect(Timed("Advise", 5000, [&] { return stream->Advise(opened.Host.get()); }) == S_OK,
           what + ": Advise");
    Streams.push_back(std::move(opened));
}

void Schedule::DataToHost() {
    if (Streams.empty()) return;
    Stream& stream = Pick(Streams);
    const Phone& phone = Phones[stream.PhoneIndex];
    const unsigned count = 1 + Random() % 6;
    Bytes bytes;
    for (unsigned i = 0; i < count; ++i) {
        const std::size_t size = Random() % 10 == 0 ? 1000 + Random() % 20000 : Random() % 400;
        const Bytes frame = MakeFrame(stream.FrameLayout, stream.ToHost + i, size, Random);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    for (Bytes& chunk : Chunks(bytes, Random)) {
        if (Random() % 8 == 0) sim::PhoneSend(phone.Id, stream.Interface, {});  // a 0-byte read
        sim::PhoneSend(phone.Id, stream.Interface, std::move(chunk));
    }
    stream.ToHost += count;
    Done.FramesIn += count;
    Note(std::to_string(count) + " frames to " + stream.Host->Label());
    const bool arrived = stream.Host->WaitReceived(stream.ToHost, WaitMs);
    const bool mayBeLost = phone.Trouble == Fault::RemovalRequestFails &&
                           stream.Interface == phone.TroubleInterface;
    if (stream.Host->LostCount() > 0 && mayBeLost) return;
    Expect(arrived && stream.Host->ReceivedCount() == stream.ToHost,
           stream.Host->Label() + ": " + std::to_string(stream.Host->ReceivedCount()) + " of " +
               std::to_string(stream.ToHost) + " frames arrived");
}

void Schedule::DataToPhone() {
    if (Streams.empty()) return;
    const std::size_t index = Random() % Streams.size();
    Stream& stream = Streams[index];
    const Phone& phone = Phones[stream.PhoneIndex];
    if (phone.Trouble == Fault::WriteNever && stream.Interface == phone.TroubleInterface) {
        // The write never completes: Send blocks until the host's Close ends it.
        Note("a blocked Send on " + stream.Host->Label());
        const Bytes frame = MakeFrame(stream.FrameLayout, stream.ToPhone, 16, Random);
        IDataStreamMM* object = stream.Object;
        auto sent = std::async(std::launch::async, [&] {
            return object->Send(static_cast<DWORD>(frame.size()), frame.data());
        });
        Expect(sim::WaitPendingRequests(phone.Id, stream.Interface, sim::RequestKind::Write, 1,
                                        WaitMs),
               stream.Host->Label() + ": the write reached the driver");
        stream.Host->MarkLetGo();
        Expect(Timed("Close", 10000, [&] { return object->Close(); }) == S_OK, "Close");
        const bool ended = sent.wait_for(std::chrono::milliseconds(WaitMs)) == std::future_status::ready;
        Expect(ended, stream.Host->Label() + ": Send still blocked after Close");
        if (!ended) return;
        Expect(sent.get() == MM_E_WRITE_FAILED, stream.Host->Label() + ": the blocked Send's result");
        LetGo(index, false);
        return;
    }
    const unsigned count = 1 + Random() % 4;
    Note(std::to_string(count) + " frames from " + stream.Host->Label());
    Bytes expected;
    for (unsigned i = 0; i < count; ++i) {
        const std::size_t size = Random() % 10 == 0 ? 1000 + Random() % 60000 : Random() % 300;
        const Bytes frame = MakeFrame(stream.FrameLayout, stream.ToPhone + i, size, Random);
        const HRESULT result = Timed("Send", 5000, [&] {
            return stream.Object->Send(static_cast<DWORD>(frame.size()), frame.data());
        });
        if (result == MM_E_WRITE_FAILED && stream.Host->LostCount() > 0) return;
        Expect(result == S_OK, stream.Host->Label() + ": Send " + Hex(result));
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    Expect(sim::PhoneWaitReceived(phone.Id, stream.Interface, expected.size(), WaitMs),
           stream.Host->Label() + ": the phone got the bytes");
    std::vector<std::uint32_t> sequences;
    const Bytes received = sim::PhoneReceive(phone.Id, stream.Interface);
    Expect(ReadFrames(stream.FrameLayout, received, sequences),
           stream.Host->Label() + ": the phone got damaged frames");
    std::vector<std::uint32_t> due;
    for (unsigned i = 0; i < count; ++i) due.push_back(stream.ToPhone + i);
    Expect(sequences == due, stream.Host->Label() + ": the phone got frames out of order");
    stream.ToPhone += count;
    Done.FramesOut += count;
}

void Schedule::FailRead() {
    if (Streams.empty()) return;
    const std::size_t index = Random() % Streams.size();
    Stream& stream = Streams[index];
    Note("a failed read on " + stream.Host->Label());
    sim::PhoneSendError(Phones[stream.PhoneIndex].Id, stream.Interface, ERROR_GEN_FAILURE);
    ++Done.Faults;
    Expect(stream.Host->WaitLost(WaitMs), stream.Host->Label() + ": no loss after a failed read");
    Expect(stream.Host->LostCount() == 1, stream.Host->Label() + ": more than one loss");
    LetGo(index, Random() % 2 == 0 || stream.Incoming);
}

void Schedule::DropStream() {
    if (Streams.empty()) return;
    const std::size_t index = Random() % Streams.size();
    LetGo(index, Random() % 2 == 0 || Streams[index].Incoming);
}

// The host lets go of a stream: Close then Release, or Release alone (host-started only, as
// a phone-started stream's server object keeps it). Nothing may reach its callback after.
void Schedule::LetGo(std::size_t index, bool close) {
    Stream stream = std::move(Streams[index]);
    Streams.erase(Streams.begin() + static_cast<std::ptrdiff_t>(index));
    Note((close ? "close and release " : "release ") + stream.Host->Label());
    stream.Host->MarkLetGo();
    if (close) {
        Expect(Timed("Close", 10000, [&] { return stream.Object->Close(); }) == S_OK, "Close");
    }
    ULONG left = 0;
    Timed("Release", 10000, [&] {
        left = stream.Object->Release();
        return S_OK;
    });
    if (!stream.Incoming) {
        Expect(left == 0, stream.Host->Label() + ": the host's reference was not the last");
        Expect(stream.Host->ReferenceCount() == 0,
               stream.Host->Label() + ": the callback is still held");
    }
    FormerHosts.push_back(std::move(stream.Host));
}

void Schedule::StartServer() {
    Note("StartServer");
    Expect(Timed("StartServer", 5000, [&] { return Server->StartServer(3, &Sink); }) == S_OK,
           "StartServer");
    for (Phone& phone : Phones) {
        if (Reported(phone) && phone.Listener == Phone::Server::None) {
            phone.Listener = Phone::Server::Listening;
        }
    }
}

void Schedule::StopServer() {
    Note("StopServer");
    Expect(Timed("StopServer", 40000, [&] { return Server->StopServer(3); }) == S_OK,
           "StopServer");
}

void Schedule::PhoneStartsSession() {
    std::vector<std::size_t> listening;
    for (std::size_t i = 0; i < Phones.size(); ++i) {
        if (Phones[i].Listener == Phone::Server::Listening) listening.push_back(i);
    }
    if (listening.empty() || Streams.size() >= MaxStreams) return;
    const std::size_t index = Pick(listening);
    Phone& phone = Phones[index];
    Note("session of " + Mark(phone));
    Expect(sim::WaitPendingRequests(phone.Id, Client, sim::RequestKind::Read, 1, WaitMs),
           Mark(phone) + ": the server object of device " + std::to_string(phone.LastId) +
               " listens (" + std::to_string(Host.ArrivalCount()) + " arrivals so far)");
    const unsigned count = 1 + Random() % 3;
    Bytes bytes;
    for (unsigned i = 0; i < count; ++i) {
        const Bytes frame = MakeFrame(Layout::Obex, i, Random() % 200, Random);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    for (Bytes& chunk : Chunks(bytes, Random)) sim::PhoneSend(phone.Id, Client, std::move(chunk));
    phone.Listener = Phone::Server::Spent;
    const std::optional<Handed> handed = Sink.WaitHanded(phone.LastId, WaitMs);
    Expect(handed.has_value(), Mark(phone) + ": IncomingConnection did not come");
    if (!handed) return;
    ++Done.HandedOver;
    Stream stream;
    stream.Object = handed->Stream;
    stream.Host = handed->Host;
    stream.PhoneIndex = index;
    stream.Interface = Client;
    stream.Incoming = true;
    stream.ToHost = count;
    Done.FramesIn += count;
    Expect(stream.Host->WaitReceived(count, WaitMs) && stream.Host->ReceivedCount() == count,
           stream.Host->Label() + ": the first frames of the session");
    Streams.push_back(std::move(stream));
}

void Schedule::Restart() {
    Note("restart");
    std::size_t threads = Streams.size();
    for (const Phone& phone : Phones) threads += phone.Listener != Phone::Server::None;
    Expect(Timed("Uninitialize", 25000.0 + 10000.0 * double(threads),
                 [&] { return Media->Uninitialize(); }) == S_OK,
           "Uninitialize");
    AfterMediaStopped();
}

void Schedule::AfterMediaStopped() {
    Initialized = false;
    ++Done.Restarts;
    Expect(Host.ListedCount() == 0, "devices still listed after Uninitialize returned");
    // Every stream learns of the stop once, also a phone-started one.
    while (!Streams.empty()) {
        StreamCallback& host = *Streams.back().Host;
        const int lost = host.LostCount();
        Expect(lost == 1, host.Label() + ": ConnectionLost " + std::to_string(lost) +
                              " times when the media stopped");
        LetGo(Streams.size() - 1, Random() % 2 == 0 || Streams.back().Incoming);
    }
    for (const Handed& handed : Sink.TakeAll()) {
        Broken.Add("a stream was handed over unasked");
        handed.Stream->Release();
    }
    for (Phone& phone : Phones) phone.Listener = Phone::Server::None;
    Expect(Timed("Initialize", 15000, [&] { return Media->Initialize(&Host); }) == S_OK,
           "Initialize");
    Initialized = true;
    for (Phone& phone : Phones) {
        if (!Reported(phone)) continue;
        Expect(Host.WaitListed(Mark(phone), true, WaitMs), Mark(phone) + " reported again");
        phone.LastId = Host.IdOf(Mark(phone));
    }
}

void Schedule::Finish() {
    while (!Streams.empty()) LetGo(Streams.size() - 1, true);
    if (Initialized) {
        Expect(Timed("Uninitialize", 25000 + 40000, [&] { return Media->Uninitialize(); }) == S_OK,
               "the last Uninitialize");
        Initialized = false;
    }
    Expect(Host.ListedCount() == 0, "devices still listed at the end");
    for (const Phone& phone : Phones) {
        if (!phone.Plugged) continue;
        for (std::size_t i = 0; i < InterfaceCount; ++i) {
            for (sim::RequestKind kind :
                 {sim::RequestKind::Read, sim::RequestKind::Write, sim::RequestKind::Control}) {
                Expect(sim::PendingRequests(phone.Id, i, kind) == 0,
                       Mark(phone) + ": a request of the module is still pending");
            }
        }
    }
    for (const Handed& handed : Sink.TakeAll()) {
        Broken.Add("a stream was handed over unasked");
        handed.Stream->Release();
    }
    Server->Release();
    Media->Release();
    Expect(Module->Release() == 0, "the host's last Release did not free the module");
    for (std::size_t i = 0; i < Phones.size(); ++i) {
        if (Phones[i].Plugged) sim::UnplugPhone(Phones[i].Id);
    }
    for (const Device& device : Devices) {
        if (device.Plugged) sim::UnplugDevice(device.Node);
    }
    Expect(Host.ReferenceCount() == 0, "the media callback is still held");
    Expect(Sink.ReferenceCount() == 0, "the server sink is still held");
    for (const auto& host : FormerHosts) {
        Expect(host->ReferenceCount() == 0, host->Label() + ": the callback is still held");
    }
    // Threads that overran a limit end on their own; the last one out frees what it used.
    // The log is checked step by step.
    for (const std::string& left : Clean.Left(nullptr)) Expect(false, left + " left");
    CheckAfterStep();
}

void Schedule::CheckAfterStep() {
    const int caught = Log.Count("Exception catched!");
    Expect(caught == 0, std::to_string(caught) + " unexpected exceptions caught");
    Log.Clear();
    MM_DEVICE_LIST list{};
    if (Media == nullptr || !Initialized) return;
    Expect(Media->GetDeviceList(&list) == S_OK, "GetDeviceList");
    std::set<WORD> ids;
    std::set<std::string> identifiers;
    for (WORD i = 0; i < list.EntryCount; ++i) {
        Expect(ids.insert(list.Entries[i].DeviceId).second, "a device id listed twice");
        Expect(identifiers.insert(WideToNarrow(list.Entries[i].Identifier)).second,
               "a device listed twice");
        SysFreeString(list.Entries[i].Name);
        SysFreeString(list.Entries[i].Identifier);
    }
    CoTaskMemFree(list.Entries);
}

HRESULT Schedule::Timed(const std::string& call, double limitMs,
                        const std::function<HRESULT()>& body) {
    const auto start = std::chrono::steady_clock::now();
    const HRESULT result = body();
    const double realMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    double& longest = Done.LongestScaledMs[call];
    longest = std::max(longest, realMs / Settings.TimeScale);
    if (realMs > limitMs * Settings.TimeScale + Settings.SlackMs) {
        Broken.Add(call + " blocked " + std::to_string(realMs) + " ms (real), over its limit");
    }
    return result;
}

void Schedule::Note(const std::string& what) {
    Recent.push_back(std::to_string(Done.Steps) + " " + what);
    if (Recent.size() > 40) Recent.pop_front();
}

void Schedule::Expect(bool holds, const std::string& what) {
    if (!holds) Broken.Add(what);
}

}  // namespace stress
