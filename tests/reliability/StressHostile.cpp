// The hostile hosts of the stress schedule: a host that closes while frames are handed out,
// opens the same service right after a Close, releases on another thread and waits for it,
// calls back into server mode from inside a loss report, waits there for a thread that drops
// another stream, stops server mode or the whole media from inside IncomingConnection, and
// stops the media twice while it keeps every stream. Each step checks the invariants these
// hosts rely on; the stream hosts themselves serialize their notifications or lock in AddRef
// (StressHosts.h).
#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "module/Results.h"
#include "tests/reliability/StressSchedule.h"

namespace stress {
namespace {

constexpr DWORD WaitMs = 10000;
constexpr std::size_t ClientInterface = 3;

// The service a host-started stream was opened with, by its interface.
DWORD ServiceOf(std::size_t interfaceIndex) {
    switch (interfaceIndex) {
        case 0: return 1;
        case 1: return 3;
        case 2: return 4;
        case 5: return 128;
        case 6: return 5;
        default: return 255;
    }
}

}  // namespace

void Schedule::HostileCall() {
    switch (Random() % 6) {
        case 0: CloseRacingFrames(); break;
        case 1: OpenRightAfterClose(); break;
        case 2: ReleaseOnAnotherThread(); break;
        case 3: StopInsideLoss(); break;
        case 4: StopTwiceKeepingStreams(); break;
        default: CallBackInsideHandOver(); break;
    }
}

// Uninitialize, Initialize, Uninitialize while the host keeps every stream: each open hears
// of its loss once (the checks after the stop count them).
void Schedule::StopTwiceKeepingStreams() {
    if (!Initialized) return;
    Note("Uninitialize, Initialize, Uninitialize with the streams kept");
    std::size_t threads = Streams.size();
    for (const Phone& phone : Phones) threads += phone.Listener != Phone::Server::None;
    const double stopLimit = 25000.0 + 10000.0 * double(threads);
    Expect(Timed("Uninitialize", stopLimit, [&] { return Media->Uninitialize(); }) == S_OK,
           "first Uninitialize");
    Expect(Timed("Initialize", 15000, [&] { return Media->Initialize(&Host); }) == S_OK,
           "Initialize between the stops");
    Expect(Timed("Uninitialize", stopLimit, [&] { return Media->Uninitialize(); }) == S_OK,
           "second Uninitialize");
    AfterMediaStopped();
}

// Frames in one read; the host closes as soon as the first has come, while the reader still
// hands out the rest. Once Close returns no call runs or starts.
void Schedule::CloseRacingFrames() {
    if (Streams.empty()) return;
    const std::size_t index = Random() % Streams.size();
    Stream& stream = Streams[index];
    if (stream.Host->LostCount() > 0) return;
    const unsigned count = 2 + Random() % 5;
    Bytes bytes;
    for (unsigned i = 0; i < count; ++i) {
        const Bytes frame =
            MakeFrame(stream.FrameLayout, stream.ToHost + i, Random() % 300, Random);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    Note("Close racing " + std::to_string(count) + " frames on " + stream.Host->Label());
    sim::PhoneSend(Phones[stream.PhoneIndex].Id, stream.Interface, std::move(bytes));
    Done.FramesIn += count;
    if (!stream.Host->WaitReceived(stream.ToHost + 1, WaitMs)) {
        Expect(stream.Host->LostCount() > 0, stream.Host->Label() + ": no frame came");
    }
    Stream taken = std::move(Streams[index]);
    Streams.erase(Streams.begin() + static_cast<std::ptrdiff_t>(index));
    Expect(Timed("Close", 10000, [&] { return taken.Object->Close(); }) == S_OK, "Close");
    taken.Host->MarkClosed();
    const ULONG left = taken.Object->Release();
    if (!taken.Incoming) Expect(left == 0, taken.Host->Label() + ": the last Release");
    Expect(taken.Host->ReferenceCount() == 0, taken.Host->Label() + ": the callback is still held");
    FormerHosts.push_back(std::move(taken.Host));
}

// The exclusive interface is free again as soon as Close and Release returned.
void Schedule::OpenRightAfterClose() {
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < Streams.size(); ++i) {
        const Phone& phone = Phones[Streams[i].PhoneIndex];
        if (!Streams[i].Incoming && Reported(phone) && phone.Trouble == Fault::None) {
            candidates.push_back(i);
        }
    }
    if (candidates.empty()) return;
    const std::size_t index = Pick(candidates);
    const std::size_t phoneIndex = Streams[index].PhoneIndex;
    const std::size_t interfaceIndex = Streams[index].Interface;
    const Layout layout = Streams[index].FrameLayout;
    const DWORD service = ServiceOf(interfaceIndex);
    LetGo(index, Random() % 2 == 0);
    IDataStreamMM* stream = nullptr;
    const HRESULT result = Timed("OpenStream", 5000, [&] {
        return Media->OpenStream(Phones[phoneIndex].LastId, service, &stream);
    });
    Note("OpenStream right after Close, service " + std::to_string(service) + ": " +
         std::to_string(result));
    Expect(result == S_OK && stream != nullptr,
           Mark(Phones[phoneIndex]) + ": OpenStream right after Close failed");
    if (stream == nullptr) return;
    ++Done.Opens;
    Stream opened;
    opened.Object = stream;
    opened.PhoneIndex = phoneIndex;
    opened.Interface = interfaceIndex;
    opened.FrameLayout = layout;
    opened.Host = std::make_shared<StreamCallback>(
        Broken, layout,
        Mark(Phones[phoneIndex]) + " service " + std::to_string(service) + " #" +
            std::to_string(Done.Opens) + " (reopened)");
    Expect(stream->Advise(opened.Host.get()) == S_OK, "Advise after the reopen");
    Streams.push_back(std::move(opened));
}

// The host's last Release runs on a thread of its own, which the host waits for.
void Schedule::ReleaseOnAnotherThread() {
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < Streams.size(); ++i) {
        if (!Streams[i].Incoming) candidates.push_back(i);
    }
    if (candidates.empty()) return;
    const std::size_t index = Pick(candidates);
    Stream taken = std::move(Streams[index]);
    Streams.erase(Streams.begin() + static_cast<std::ptrdiff_t>(index));
    Note("release on another thread " + taken.Host->Label());
    taken.Host->MarkLetGo();
    ULONG left = 1;
    Timed("Release", 10000, [&] {
        std::thread releaser([&] { left = taken.Object->Release(); });
        releaser.join();
        return S_OK;
    });
    Expect(left == 0, taken.Host->Label() + ": the last Release on another thread");
    Expect(taken.Host->ReferenceCount() == 0, taken.Host->Label() + ": the callback is still held");
    FormerHosts.push_back(std::move(taken.Host));
}

// A failed read reports the loss on the reader thread; the host stops server mode or the
// whole media from inside the report, and may wait there for a thread of its own that drops
// another stream.
void Schedule::StopInsideLoss() {
    if (Streams.empty()) return;
    const std::shared_ptr<StreamCallback> host = Pick(Streams).Host;
    if (host->LostCount() > 0) return;
    std::optional<Stream> other;
    if (Random() % 2 == 0) {
        for (std::size_t i = 0; i < Streams.size(); ++i) {
            if (Streams[i].Host == host || Streams[i].Incoming) continue;
            other = std::move(Streams[i]);
            Streams.erase(Streams.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    const auto find = [&] {
        return std::find_if(Streams.begin(), Streams.end(),
                            [&](const Stream& s) { return s.Host == host; });
    };
    auto released = std::make_shared<std::atomic<bool>>(false);
    IDataStreamMM* dropped = other ? other->Object : nullptr;
    std::shared_ptr<StreamCallback> droppedHost = other ? other->Host : nullptr;
    const bool stopMedia = Random() % 3 == 0;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    host->ArmLost([this, dropped, droppedHost, released, finished, stopMedia] {
        if (stopMedia) {
            (void)Media->Uninitialize();
        } else {
            (void)Server->StopServer(3);
        }
        if (dropped != nullptr) {
            droppedHost->MarkLetGo();
            std::thread dropper([dropped, released] {
                dropped->Release();
                *released = true;
            });
            dropper.join();
        }
        *finished = true;
    });
    Note(std::string(stopMedia ? "Uninitialize" : "StopServer") +
         (other ? " and another stream dropped" : "") + " inside the loss of " + host->Label());
    sim::PhoneSendError(Phones[find()->PhoneIndex].Id, find()->Interface, ERROR_GEN_FAILURE);
    ++Done.Faults;
    Expect(host->WaitLost(WaitMs), host->Label() + ": no loss after a failed read");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    while (!*finished && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Expect(*finished, host->Label() + ": the call back from inside the loss report did not end");
    host->ArmLost(nullptr);
    Expect(host->LostCount() == 1, host->Label() + ": more than one loss");
    if (other) {
        Expect(*released, other->Host->Label() + ": the drop inside the loss report did not end");
        FormerHosts.push_back(std::move(other->Host));
    }
    if (stopMedia) return AfterMediaStopped();
    const auto lost = find();
    LetGo(static_cast<std::size_t>(lost - Streams.begin()), Random() % 2 == 0 || lost->Incoming);
}

// The host stops server mode, or the whole media, from inside IncomingConnection, on the
// reader thread or on a thread it waits for, and keeps the stream it was handed.
void Schedule::CallBackInsideHandOver() {
    std::vector<std::size_t> listening;
    for (std::size_t i = 0; i < Phones.size(); ++i) {
        if (Phones[i].Listener == Phone::Server::Listening) listening.push_back(i);
    }
    if (listening.empty() || Streams.size() >= 12) return;
    const bool stopMedia = Random() % 2 == 0;
    const bool onReader = Random() % 2 == 0;
    auto call = [this, stopMedia] {
        if (stopMedia) {
            (void)Media->Uninitialize();
        } else {
            (void)Server->StopServer(3);
        }
    };
    Sink.ArmIncoming([call, onReader] {
        if (onReader) {
            call();
        } else {
            std::thread other(call);
            other.join();
        }
    });
    Note(std::string(stopMedia ? "Uninitialize" : "StopServer") + " inside IncomingConnection " +
         (onReader ? "on the reader" : "on another thread"));
    if (!stopMedia) {
        PhoneStartsSession();
        Sink.ArmIncoming(nullptr);
        return;
    }
    const std::size_t index = Pick(listening);
    Phone& phone = Phones[index];
    Expect(sim::WaitPendingRequests(phone.Id, ClientInterface, sim::RequestKind::Read, 1, WaitMs),
           Mark(phone) + ": the server object listens");
    sim::PhoneSend(phone.Id, ClientInterface, MakeFrame(Layout::Obex, 0, Random() % 200, Random));
    phone.Listener = Phone::Server::Spent;
    const std::optional<Handed> handed = Sink.WaitHanded(phone.LastId, WaitMs);
    Expect(handed.has_value(), Mark(phone) + ": IncomingConnection did not come");
    Sink.ArmIncoming(nullptr);
    if (handed) {
        // Advised after the stop: nothing reaches it. The host's reference is the last but
        // for the reader thread's hold on its way out of the hand-over.
        ++Done.HandedOver;
        handed->Host->MarkLetGo();
        Expect(handed->Stream->Release() <= 1, handed->Host->Label() + ": the last Release");
        Expect(handed->Host->LostCount() == 0, handed->Host->Label() + ": a loss after the stop");
        FormerHosts.push_back(handed->Host);
    }
    AfterMediaStopped();
}

}  // namespace stress
