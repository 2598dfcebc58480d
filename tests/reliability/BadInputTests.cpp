// Every method the host can call, with null and bad pointers, unknown device ids, every
// service number, zero and large byte counts, in every state of the media and of a stream:
// each returns its documented result, writes nothing through a pointer it refuses, and logs
// exactly the line its failure is documented with.
#include "tests/server/ServerTestSupport.h"

namespace reliability_test {
namespace {

using server_test::ServerSink;
using stream_test::LogPair;
using stream_test::StreamHost;

// A pointer below 64 KiB: never mapped, so the pointer guard refuses it.
template <class T>
T* BadPointer() {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(0x100));
}
IDataStreamMM* const Untouched = reinterpret_cast<IDataStreamMM*>(0x5A5A5A50);

// The phone: every main interface named, so each of services 1 to 5 and 128 has a path and
// service 0 has none. All its interfaces start at once, so that its arrival is the whole
// phone, the client-initiated interface included: these tests are about the calls, not the
// start.
enum : std::size_t { Obex, Sync, Dm, Client, SecondObex, Escape, Service5 };
sim::PhoneSpec FullPhone() {
    using discovery_test::PhoneInterface;
    return discovery_test::AllAtOnce(discovery_test::Phone(
        0x00A1, {PhoneInterface(GUID_PHONE_INTERFACE, 0, u"OBEX File Transfer"),
                 PhoneInterface(GUID_PHONE_INTERFACE, 1, u"SYNCML-SYNC"),
                 PhoneInterface(GUID_PHONE_INTERFACE, 2, u"SYNCML-DM"),
                 PhoneInterface(GUID_PHONE_INTERFACE, 3, u"SYNCML-SYNC-CLIENT-INIT"),
                 PhoneInterface(GUID_PHONE_INTERFACE, 4, u"Kelvaro Services"),
                 PhoneInterface(GUID_PHONE_SERVICE0_INTERFACE, 5, std::nullopt),
                 PhoneInterface(GUID_PHONE_SERVICE5_INTERFACE, 6, std::nullopt)}));
}
bool OpensAStream(DWORD service) {
    return (service >= 1 && service <= 5) || service == 128;
}
std::vector<DWORD> EveryService() {
    std::vector<DWORD> services;
    for (DWORD service = 0; service <= 255; ++service) services.push_back(service);
    for (DWORD service : {256u, 259u, 384u, 0x10003u, 0x80000003u, 0xFFFFFFFFu}) {
        services.push_back(service);
    }
    return services;
}

// What one call must give: its result, and whether that result is logged (as the pair of
// result and detail 0) once.
struct Outcome {
    HRESULT Result;
    bool Logged = false;
};
Outcome Quiet(HRESULT result) { return {result, false}; }
Outcome Logged(HRESULT result) { return {result, true}; }

// A host object that offers only IUnknown.
class PlainHost : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (std::memcmp(&iid, &IID_IUnknown, sizeof(IID)) == 0) {
            *out = this;
            ++References;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++References); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--References); }
    int References = 0;
};

class BadInput : public server_test::ServerTest {
protected:
    // Runs `call`, then checks its result and that the log gained exactly the documented
    // line (the hardware scan's own line after a plug aside).
    // The lines logged since the last Log.Clear(), without the hardware scan's own line, which
    // the settle delay after a plug may bring at any moment.
    std::vector<std::string> CallLines() const {
        std::vector<std::string> lines;
        for (const std::string& line : Log.Lines()) {
            if (line != discovery_test::NoConfigurationLine) lines.push_back(line);
        }
        return lines;
    }

    void Check(const std::string& what, const std::function<HRESULT()>& call, Outcome expected) {
        SCOPED_TRACE(what);
        Log.Clear();
        EXPECT_EQ(call(), expected.Result);
        const std::vector<std::string> lines = CallLines();
        const std::vector<std::string> wanted =
            expected.Logged ? std::vector<std::string>{LogPair(expected.Result, 0)}
                            : std::vector<std::string>{};
        EXPECT_EQ(lines, wanted);
        if (expected.Logged) ExpectLog(LogPair(expected.Result, 0));
    }

    // OpenStream as the host calls it: a refused call leaves the out pointer as it was when
    // nothing was tried, or null once an object was made; an opened stream is released.
    HRESULT OpenAndRelease(DWORD device, DWORD service) {
        IDataStreamMM* stream = Untouched;
        const HRESULT result = Object->Media->OpenStream(device, service, &stream);
        if (SUCCEEDED(result)) {
            EXPECT_NE(stream, Untouched);
            if (stream != Untouched && stream != nullptr) {
                EXPECT_EQ(stream->Release(), 0u);
            }
        } else if (result == MM_E_DEVICE_NOT_FOUND || result == MM_E_NOT_INITIALIZED) {
            EXPECT_EQ(stream, Untouched);
        } else {
            EXPECT_EQ(stream, nullptr);
        }
        // Discovery may have a file of its own open for a moment (it asks listed phones
        // again between the host's opens); the stream's file must be gone.
        EXPECT_TRUE(WaitUntil([&] { return sim::OpenDeviceFiles() == ListeningFiles; }))
            << sim::OpenDeviceFiles() << " files open";
        return result;
    }

    IDataStreamMM* OpenAdvisable(DWORD service) {
        IDataStreamMM* stream = nullptr;
        EXPECT_EQ(Object->Media->OpenStream(DeviceId, service, &stream), S_OK);
        return stream;
    }

    enum class MediaState { Before, Running, PhoneLeft, Stopped };
    static const char* Name(MediaState state) {
        switch (state) {
            case MediaState::Before: return "before Initialize";
            case MediaState::Running: return "running with the phone listed";
            case MediaState::PhoneLeft: return "after the phone left";
            case MediaState::Stopped: return "after Uninitialize";
        }
        return "";
    }

    // Every IMediaMM and IServerModeMM call that leaves the state as it is.
    void MediaCalls(MediaState state) {
        const bool running = state == MediaState::Running || state == MediaState::PhoneLeft;
        const bool listed = state == MediaState::Running;
        const Outcome notInitialized = Quiet(MM_E_NOT_INITIALIZED);
        SCOPED_TRACE(Name(state));

        Check("Initialize(null)", [&] { return Object->Media->Initialize(nullptr); },
              Logged(MM_E_INVALIDARG));
        Check("Initialize(bad)", [&] { return Object->Media->Initialize(BadPointer<IUnknown>()); },
              Logged(MM_E_INVALIDARG));
        Check("Initialize(no IMediaEventsMM)", [&] { return Object->Media->Initialize(&Plain); },
              running ? Quiet(MM_E_ALREADY_INITIALIZED) : Quiet(E_NOINTERFACE));
        EXPECT_EQ(Plain.References, 0);
        if (running) {
            Check("Initialize again", [&] { return Object->Media->Initialize(&Host); },
                  Quiet(MM_E_ALREADY_INITIALIZED));
        } else {
            Check("Uninitialize", [&] { return Object->Media->Uninitialize(); }, notInitialized);
        }

        Check("GetMediaInfo(null)", [&] { return Object->Media->GetMediaInfo(nullptr); },
              Quiet(MM_E_INVALIDARG));
        MM_MEDIA_INFO info{};
        Check("GetMediaInfo", [&] { return Object->Media->GetMediaInfo(&info); }, Quiet(S_OK));
        EXPECT_EQ(info.Initialized, running ? 1 : 0);
        SysFreeString(info.DisplayName);

        Check("GetDeviceList(null)", [&] { return Object->Media->GetDeviceList(nullptr); },
              Quiet(MM_E_INVALIDARG));
        Check("GetDeviceList(bad)",
              [&] { return Object->Media->GetDeviceList(BadPointer<MM_DEVICE_LIST>()); },
              Logged(MM_E_INVALIDARG));
        MM_DEVICE_LIST list{};
        Check("GetDeviceList", [&] { return Object->Media->GetDeviceList(&list); }, Quiet(S_OK));
        EXPECT_EQ(list.EntryCount, listed ? 1 : 0);
        for (WORD i = 0; i < list.EntryCount; ++i) {
            SysFreeString(list.Entries[i].Name);
            SysFreeString(list.Entries[i].Identifier);
        }
        CoTaskMemFree(list.Entries);

        Check("Refresh", [&] { return Object->Media->Refresh(); }, Quiet(S_OK));
        Check("ReservedA", [&] { return Object->Media->ReservedA(0, 0xFFFFFFFF, 3); },
              Quiet(E_NOTIMPL));
        Check("ReservedB", [&] { return Object->Media->ReservedB(0xFFFFFFFF, 0); },
              Quiet(E_NOTIMPL));

        Check("OpenStream(null out)",
              [&] { return Object->Media->OpenStream(DeviceId, 1, nullptr); },
              Quiet(MM_E_INVALIDARG));
        for (DWORD unknown : {0u, 1u, 0x3000u, 0x3FFFu, 0xFFFFu, 0xFFFFFFFFu,
                              static_cast<DWORD>(DeviceId + 1)}) {
            const std::string id = " device " + std::to_string(unknown);
            Check("OpenStream" + id, [&] { return OpenAndRelease(unknown, 1); },
                  running ? Quiet(MM_E_DEVICE_NOT_FOUND) : notInitialized);
            Check("CheckService" + id, [&] { return Object->Media->CheckService(unknown, 1); },
                  Quiet(MM_E_DEVICE_NOT_FOUND));
        }
        // Only the low 16 bits of a device id count.
        for (const DWORD service : EveryService()) {
            const std::string s = " service " + std::to_string(service);
            Outcome opened = notInitialized;
            if (running) {
                opened = !listed                 ? Quiet(MM_E_DEVICE_NOT_FOUND)
                         : OpensAStream(service) ? Quiet(S_OK)
                                                 : Logged(MM_E_NO_SERVICE);
            }
            Check("OpenStream" + s, [&] { return OpenAndRelease(DeviceId | 0xFFFF0000u, service); },
                  opened);
            Check("CheckService" + s,
                  [&] { return Object->Media->CheckService(DeviceId | 0x12340000u, service); },
                  !listed ? Quiet(MM_E_DEVICE_NOT_FOUND)
                          : service == 0 ? Quiet(MM_E_NO_SERVICE) : Quiet(S_OK));
        }

        for (const DWORD service : EveryService()) {
            const std::string s = " service " + std::to_string(service);
            Outcome started = notInitialized;
            if (running) {
                started = !listed || service == 3 ? Quiet(S_OK) : Logged(MM_E_NO_SERVICE);
            }
            Check("StartServer" + s, [&] { return Server->StartServer(service, &Sink); }, started);
            Check("StopServer" + s, [&] { return Server->StopServer(service); },
                  running ? Quiet(S_OK) : notInitialized);
        }
        // The server object listens on the client channel until StopServer finds its phone gone.
        ListeningFiles = listed ? 1 : 0;
        if (listed) {
            EXPECT_EQ(sim::OpenFiles(Phone, Client), 1u);
            EXPECT_EQ(Sink.ReferenceCount(), 1);
        }
        // A sink is looked at only when a phone needs a server object; this one has one.
        Check("StartServer(3, null)", [&] { return Server->StartServer(3, nullptr); },
              running ? Quiet(S_OK) : notInitialized);
        Check("StartServer(3, bad)", [&] { return Server->StartServer(3, BadPointer<IUnknown>()); },
              running ? Quiet(S_OK) : notInitialized);
        EXPECT_TRUE(WaitUntil([&] { return sim::OpenDeviceFiles() == ListeningFiles; }))
            << sim::OpenDeviceFiles() << " files open";
    }

    PlainHost Plain;
    sim::PhoneId Phone = 0;
    WORD DeviceId = 0x3001;
    std::size_t ListeningFiles = 0;
};

TEST_F(BadInput, EveryMediaAndServerModeCallInEveryState) {
    MediaCalls(MediaState::Before);

    Start();
    DeviceId = Plug(FullPhone(), &Phone);
    ASSERT_NE(DeviceId, 0);
    MediaCalls(MediaState::Running);

    Unplug(Phone);
    MediaCalls(MediaState::PhoneLeft);
    EXPECT_EQ(Sink.ReferenceCount(), 0) << "StopServer released the gone phone's object";

    ASSERT_EQ(Object->Media->Uninitialize(), S_OK);
    MediaCalls(MediaState::Stopped);
    EXPECT_EQ(Host.ReferenceCount(), 0);
}

TEST_F(BadInput, AServerSinkIsCheckedWhenAPhoneNeedsAnObject) {
    Start();
    DeviceId = Plug(FullPhone(), &Phone);
    Check("StartServer(3, null)", [&] { return Server->StartServer(3, nullptr); },
          Logged(MM_E_INVALIDARG));
    Check("StartServer(3, bad)", [&] { return Server->StartServer(3, BadPointer<IUnknown>()); },
          Logged(MM_E_INVALIDARG));
    Check("StartServer(3, no IServerEventsMM)", [&] { return Server->StartServer(3, &Plain); },
          Quiet(E_NOINTERFACE));
    EXPECT_EQ(Plain.References, 0);
    EXPECT_EQ(sim::OpenDeviceFiles(), 0u);
}

// A stream's four methods with bad arguments, in each state a host can leave it in.
class BadStreamInput : public BadInput {
protected:
    enum class StreamState { NotAdvised, Advised, Closed, ClosedAdvised, PhoneLeft, MediaStopped };
    static const char* Name(StreamState state) {
        switch (state) {
            case StreamState::NotAdvised: return "open, not advised";
            case StreamState::Advised: return "open and advised";
            case StreamState::Closed: return "after Close";
            case StreamState::ClosedAdvised: return "advised again after Close";
            case StreamState::PhoneLeft: return "advised, after the phone left";
            case StreamState::MediaStopped: return "advised, after the media stopped";
        }
        return "";
    }

    void StreamCalls(IDataStreamMM* stream, StreamState state, DWORD service) {
        SCOPED_TRACE(Name(state));
        const bool advised = state != StreamState::NotAdvised && state != StreamState::Closed;
        const bool open = state == StreamState::NotAdvised || state == StreamState::Advised;

        const Outcome refusedAdvise =
            advised ? Logged(MM_E_ALREADY_ADVISED) : Logged(MM_E_INVALIDARG);
        Check("Advise(null)", [&] { return stream->Advise(nullptr); }, refusedAdvise);
        Check("Advise(bad)", [&] { return stream->Advise(BadPointer<IUnknown>()); }, refusedAdvise);
        Check("Advise(no IStreamEventsMM)", [&] { return stream->Advise(&Plain); },
              advised ? Logged(MM_E_ALREADY_ADVISED) : Quiet(E_NOINTERFACE));
        EXPECT_EQ(Plain.References, 0);

        const Outcome badArgument = advised ? Logged(MM_E_INVALIDARG) : Logged(MM_E_NOT_ADVISED);
        const BYTE frame[] = {0x80, 0x00, 0x03};
        Check("Send(0)", [&] { return stream->Send(0, frame); }, badArgument);
        Check("Send(null)", [&] { return stream->Send(3, nullptr); }, badArgument);
        Check("Send(bad)", [&] { return stream->Send(3, BadPointer<const BYTE>()); }, badArgument);
        Check("Send(0, null)", [&] { return stream->Send(0, nullptr); }, badArgument);
        EXPECT_TRUE(sim::PhoneReceive(Phone, Obex).empty()) << "a refused Send writes nothing";

        // A write through a closed file or to a phone that left fails; its detail says which
        // (a write refused by the driver has its own).
        const std::vector<BYTE> large(4u << 20, 0xA5);
        for (const std::vector<BYTE>& bytes :
             {std::vector<BYTE>(frame, frame + sizeof frame), large}) {
            const std::string what = "Send(" + std::to_string(bytes.size()) + ")";
            SCOPED_TRACE(what);
            Log.Clear();
            const HRESULT sent = stream->Send(static_cast<DWORD>(bytes.size()), bytes.data());
            const std::vector<std::string> lines = CallLines();
            if (!advised) {
                EXPECT_EQ(sent, MM_E_NOT_ADVISED);
                EXPECT_EQ(lines, std::vector<std::string>{LogPair(MM_E_NOT_ADVISED, 0)});
            } else if (open) {
                EXPECT_EQ(sent, S_OK);
                EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
                EXPECT_TRUE(sim::PhoneWaitReceived(Phone, Obex, bytes.size(), 10000));
                EXPECT_EQ(sim::PhoneReceive(Phone, Obex), bytes) << "the bytes arrive whole";
            } else {
                EXPECT_EQ(sent, MM_E_WRITE_FAILED);
                const std::vector<std::string> closed{LogPair(MM_E_WRITE_FAILED, 0)};
                const std::vector<std::string> refused{LogPair(MM_E_WRITE_FAILED, 3001)};
                EXPECT_TRUE(lines == closed ||
                            (state == StreamState::PhoneLeft && lines == refused))
                    << testing::PrintToString(lines);
                ExpectLog(LogPair(MM_E_WRITE_FAILED, 0));
                ExpectLog(LogPair(MM_E_WRITE_FAILED, 3001));
            }
            ExpectLog(LogPair(MM_E_NOT_ADVISED, 0));
        }

        Check("GetInfo(null)", [&] { return stream->GetInfo(nullptr); }, Quiet(MM_E_INVALIDARG));
        MM_STREAM_INFO info{};
        Check("GetInfo", [&] { return stream->GetInfo(&info); }, Quiet(S_OK));
        EXPECT_EQ(info.MediaType, 3u);
        EXPECT_EQ(info.DeviceId, DeviceId);
        EXPECT_EQ(info.FixedWord, 0xFF00);
        const bool closed = state == StreamState::Closed || state == StreamState::ClosedAdvised ||
                            state == StreamState::MediaStopped;
        EXPECT_EQ(info.Service, closed ? 255u : service);
    }

    void PlugFullPhone() { DeviceId = Plug(FullPhone(), &Phone); }
};

TEST_F(BadStreamInput, EveryStreamCallInEveryState) {
    Start();
    PlugFullPhone();
    ASSERT_NE(DeviceId, 0);

    IDataStreamMM* stream = OpenAdvisable(1);
    ASSERT_NE(stream, nullptr);
    StreamCalls(stream, StreamState::NotAdvised, 1);
    StreamHost first;
    ASSERT_EQ(stream->Advise(&first), S_OK);
    StreamCalls(stream, StreamState::Advised, 1);
    Check("Close", [&] { return stream->Close(); }, Quiet(S_OK));
    StreamCalls(stream, StreamState::Closed, 1);
    Check("Close again", [&] { return stream->Close(); }, Quiet(S_OK));
    StreamHost second;
    ASSERT_EQ(stream->Advise(&second), S_OK);
    StreamCalls(stream, StreamState::ClosedAdvised, 1);
    EXPECT_EQ(stream->Close(), S_OK);
    EXPECT_EQ(stream->Release(), 0u);
    EXPECT_EQ(first.LostCount() + second.LostCount(), 0) << "a host's Close reports no loss";
    EXPECT_EQ(first.ReferenceCount() + second.ReferenceCount(), 0);

    stream = OpenAdvisable(1);
    ASSERT_NE(stream, nullptr);
    StreamHost leaving;
    ASSERT_EQ(stream->Advise(&leaving), S_OK);
    Unplug(Phone);
    EXPECT_TRUE(leaving.WaitLost());
    StreamCalls(stream, StreamState::PhoneLeft, 1);
    EXPECT_EQ(stream->Close(), S_OK);
    EXPECT_EQ(stream->Release(), 0u);
    EXPECT_EQ(leaving.LostCount(), 1);

    PlugFullPhone();
    stream = OpenAdvisable(1);
    ASSERT_NE(stream, nullptr);
    StreamHost stopping;
    ASSERT_EQ(stream->Advise(&stopping), S_OK);
    ASSERT_EQ(Object->Media->Uninitialize(), S_OK);
    EXPECT_EQ(stopping.LostCount(), 1);
    StreamCalls(stream, StreamState::MediaStopped, 1);
    EXPECT_EQ(stream->Close(), S_OK);
    EXPECT_EQ(stream->Release(), 0u);
    EXPECT_EQ(stopping.LostCount(), 1) << "nothing after the host's Close";
    EXPECT_EQ(stopping.ReferenceCount(), 0);
}

}  // namespace
}  // namespace reliability_test
