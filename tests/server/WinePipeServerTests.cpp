// A server object on the real Win32 API, under Wine: its stream listens on a named pipe as
// it listens on a phone's client-initiated interface, is handed over when the far end sends
// first, and ends when the object is released.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "module/Module.h"
#include "streams/ServerObject.h"
#include "tests/server/ServerSink.h"
#include "tests/streams/PipeEnd.h"
#include "tests/streams/StreamHost.h"

namespace server_test {
namespace {

class ModuleAttach : public ::testing::Environment {
public:
    void SetUp() override { ModuleProcessAttach(GetModuleHandleA(nullptr)); }
    void TearDown() override { ModuleProcessDetach(); }
};
const auto* const Attach = ::testing::AddGlobalTestEnvironment(new ModuleAttach);

using Bytes = std::vector<BYTE>;

CDevice PipeDevice(const std::string& path) {
    DEVICE_DESCRIPTION description;
    description.Key = "pipe";
    description.SyncPath = "\\\\.\\pipe\\usbmm-not-this-one";
    description.SyncClientPath = path;
    CDevice device;
    device.SetDeviceId(0x3002);
    device.SetDescription(description);
    return device;
}

TEST(WinePipeServer, TheFarEndSpeakingFirstHandsTheStreamOverWithItsFirstFrame) {
    stream_host::PipeEnd phoneEnd("server");
    CDevice device = PipeDevice(phoneEnd.Name);
    ServerSink sink;
    stream_test::StreamHost events;
    MM_STREAM_INFO info{};
    sink.OnIncoming = [&](DWORD, IDataStreamMM* stream) {
        EXPECT_EQ(stream->GetInfo(&info), S_OK);
        EXPECT_EQ(stream->Advise(&events), S_OK);
    };
    std::unique_ptr<CServerObject> object;
    ASSERT_EQ(CServerObject::CreateServerObject(3, &sink, &device, object), S_OK);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->GetService(), 3u);
    EXPECT_EQ(object->GetDeviceId(), 0x3002);

    const Bytes opening{0x80, 0x00, 0x07, 0x10, 0x00, 0xFF, 0xFF};
    phoneEnd.Send(opening);
    ASSERT_TRUE(sink.WaitIncoming(1));
    ASSERT_TRUE(events.WaitFrames(1));
    EXPECT_EQ(events.TakenFrames(), std::vector<Bytes>{opening});
    const std::vector<Handover> calls = sink.Taken();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Service, 3u);
    EXPECT_NE(calls[0].Thread, GetCurrentThreadId());
    EXPECT_EQ(info.Service, 3u);
    EXPECT_EQ(info.DeviceId, 0x3002);

    // The host answers on the stream it was given.
    const Bytes reply{0xA0, 0x00, 0x03};
    EXPECT_EQ(calls[0].Stream->Send(static_cast<DWORD>(reply.size()), reply.data()), S_OK);
    EXPECT_EQ(phoneEnd.Receive(reply.size()), reply);

    EXPECT_EQ(object->ReleaseServerObject(), S_OK);
    object.reset();
    EXPECT_TRUE(events.WaitReferences(0)) << "the stream went with the object's reference";
    EXPECT_EQ(sink.ReferenceCount(), 0);
}

TEST(WinePipeServer, OnlyServiceThreeListensAndAFailedObjectLetsTheSinkGo) {
    stream_host::PipeEnd phoneEnd("server");
    CDevice device = PipeDevice(phoneEnd.Name);
    ServerSink sink;
    std::unique_ptr<CServerObject> object;
    EXPECT_EQ(CServerObject::CreateServerObject(4, &sink, &device, object),
              static_cast<HRESULT>(0x80043607));
    EXPECT_FALSE(object);
    EXPECT_EQ(CServerObject::CreateServerObject(3, nullptr, &device, object),
              static_cast<HRESULT>(0x80043002));
    CDevice absent = PipeDevice("\\\\.\\pipe\\usbmm-no-such-pipe");
    EXPECT_EQ(CServerObject::CreateServerObject(3, &sink, &absent, object),
              static_cast<HRESULT>(0x80043605));
    EXPECT_FALSE(object);
    EXPECT_EQ(sink.ReferenceCount(), 0);
}

}  // namespace
}  // namespace server_test
