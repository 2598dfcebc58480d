// The stream object on the real Win32 API, under Wine: the module opens a named pipe by path
// as it opens a phone interface, reads it with its reader thread and writes to it. A pipe
// refuses the removal-event request, so the reader only reads, as with a driver that does
// not offer it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "module/Module.h"
#include "streams/CoDSMM.h"
#include "tests/streams/PipeEnd.h"
#include "tests/streams/StreamHost.h"

namespace {

class ModuleAttach : public ::testing::Environment {
public:
    void SetUp() override { ModuleProcessAttach(GetModuleHandleA(nullptr)); }
    void TearDown() override { ModuleProcessDetach(); }
};
const auto* const Attach = ::testing::AddGlobalTestEnvironment(new ModuleAttach);

using Bytes = std::vector<BYTE>;

IDataStreamMM* OpenOnPipe(const std::string& path, DWORD service, HRESULT* result) {
    auto* object = new CCoDSMM();
    IDataStreamMM* stream = nullptr;
    EXPECT_EQ(object->QueryInterface(IID_IDataStreamMM, reinterpret_cast<void**>(&stream)), S_OK);
    DEVICE_DESCRIPTION description;
    description.Key = "pipe";
    description.ObexPath = path;
    description.Service128Path = path;
    CDevice device;
    device.SetDeviceId(0x3001);
    device.SetDescription(description);
    EXPECT_EQ(object->BindDevice(&device), S_OK);
    *result = object->ApplyDescription(description, service);
    if (FAILED(*result)) {
        stream->Release();
        return nullptr;
    }
    return stream;
}

Bytes Obex(BYTE code, DWORD length) {
    Bytes packet{code, static_cast<BYTE>(length >> 8), static_cast<BYTE>(length & 0xFF)};
    for (DWORD i = 3; i < length; ++i) packet.push_back(static_cast<BYTE>(i));
    return packet;
}

TEST(WinePipeStream, FramesBothWaysThroughARealFile) {
    stream_host::PipeEnd phoneEnd("stream");
    HRESULT result = E_FAIL;
    IDataStreamMM* stream = OpenOnPipe(phoneEnd.Name, 1, &result);
    ASSERT_EQ(result, S_OK);
    stream_test::StreamHost host;
    const Bytes early = Obex(0x10, 5);
    ASSERT_EQ(stream->Advise(&host), S_OK);
    const Bytes first = Obex(0x02, 1000);
    const Bytes second = Obex(0xA0, 3);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    phoneEnd.Send(Bytes(both.begin(), both.begin() + 10));
    phoneEnd.Send(Bytes(both.begin() + 10, both.end()));
    ASSERT_TRUE(host.WaitFrames(2));
    EXPECT_EQ(host.TakenFrames(), (std::vector<Bytes>{first, second}));

    const Bytes out = Obex(0x83, 70000 % 65536);
    EXPECT_EQ(stream->Send(static_cast<DWORD>(out.size()), out.data()), S_OK);
    EXPECT_EQ(phoneEnd.Receive(out.size()), out);

    MM_STREAM_INFO info{};
    EXPECT_EQ(stream->GetInfo(&info), S_OK);
    EXPECT_EQ(info.MediaType, 3u);
    EXPECT_EQ(info.Service, 1u);
    EXPECT_EQ(info.DeviceId, 0x3001);
    EXPECT_EQ(info.FixedWord, 0xFF00);
    EXPECT_EQ(stream->GetInfo(nullptr), static_cast<HRESULT>(0x80043002));
    EXPECT_EQ(stream->Close(), S_OK);
    EXPECT_EQ(stream->GetInfo(&info), S_OK);
    EXPECT_EQ(info.Service, 255u);
    EXPECT_EQ(stream->Release(), 0u);
    EXPECT_EQ(host.ReferenceCount(), 0);
}

TEST(WinePipeStream, EscapeFramingForService128AndReleaseInsideTheCallback) {
    stream_host::PipeEnd phoneEnd("stream");
    HRESULT result = E_FAIL;
    IDataStreamMM* stream = OpenOnPipe(phoneEnd.Name, 128, &result);
    ASSERT_EQ(result, S_OK);
    stream_test::StreamHost host;
    ASSERT_EQ(stream->Advise(&host), S_OK);
    // The host drops the stream from inside its first frame, on the reader thread.
    host.OnData = [&](DWORD, const BYTE*) { stream->Release(); };
    phoneEnd.Send(Bytes{0x41, 0x1B, 1, 2, 3, 0, 2, 0x55, 0x66, 0x1B, 1, 2, 3, 0, 0});
    ASSERT_TRUE(host.WaitFrames(1));
    EXPECT_EQ(host.TakenFrames()[0], (Bytes{0x1B, 1, 2, 3, 0, 2, 0x55, 0x66}));
    ASSERT_TRUE(host.WaitReferences(0));
    EXPECT_EQ(host.TakenFrames().size(), 1u);
}

TEST(WinePipeStream, FileThatCannotOpenFailsWithItsDetail) {
    HRESULT result = S_OK;
    EXPECT_EQ(OpenOnPipe("\\\\.\\pipe\\usbmm-no-such-pipe", 1, &result), nullptr);
    EXPECT_EQ(result, static_cast<HRESULT>(0x80043605));
}

}  // namespace
