// More than one phone, a phone plugged again, a configured device without the phone
// interfaces, and server mode, through the phone bus driver.
#include "tests/wine_driver/DriverFixture.h"

#include <string>

#include "tests/windows/ChildProcess.h"

namespace {

Phone NumberedPhone(WORD product, const char* serial, const char* prefix, const char* name) {
    Phone phone = NamedPhone({"OBEX File Transfer", "SYNCML-SYNC"}, product);
    phone.Serial = serial;
    phone.Prefix = prefix;
    phone.Name = name;
    return phone;
}

// Each phone keeps its own number, name and parent; a phone plugged again is a new arrival
// with a new number and the same identifier.
TEST_F(DriverStage, TwoPhonesAndAPhonePluggedAgain) {
    const Phone first = NumberedPhone(0x00B0, "SERIAL5", "6&55555555&0", "First");
    const Phone second = NumberedPhone(0x00B1, "SERIAL6", "6&66666666&0", "Second");
    const HostEvent one = PlugAndWait(5, first);
    const HostEvent two = PlugAndWait(6, second);
    EXPECT_EQ(one.Name, "First");
    EXPECT_EQ(one.Identifier, "0\\VID_1234&PID_00B0\\SERIAL5");
    EXPECT_EQ(two.Name, "Second");
    EXPECT_EQ(two.Identifier, "0\\VID_1234&PID_00B1\\SERIAL6");
    EXPECT_NE(one.DeviceId, two.DeviceId);

    const HostEvent gone = UnplugAndWait(5, 2);
    EXPECT_EQ(gone.DeviceId, one.DeviceId);
    EXPECT_EQ(Host->Media()->CheckService(two.DeviceId, 3), S_OK) << "the other phone stays";

    const HostEvent again = PlugAndWait(5, first);
    EXPECT_EQ(again.Name, "First");
    EXPECT_EQ(again.Identifier, one.Identifier);
    EXPECT_NE(again.DeviceId, one.DeviceId);
    EXPECT_EQ(Host->Media()->CheckService(again.DeviceId, 3), S_OK);

    UnplugAndWait(5, 2);
    UnplugAndWait(6, 2);
    EXPECT_EQ(Host->CountOf(HostEvent::Arrived), 3u);
    EXPECT_EQ(Host->CountOf(HostEvent::Removed), 3u);
}

// A configuration written as an administrator writes it (the 32-bit view), removed whatever
// happens.
class CConfiguration {
public:
    CConfiguration(const std::string& name, DWORD vendor, DWORD minimum, DWORD maximum)
        : Key("HKLM\\SOFTWARE\\Tav\\Connectivity\\Configurations\\" + name) {
        Reg("add \"" + Key + "\" /v VendorID /t REG_DWORD /d " + std::to_string(vendor));
        Reg("add \"" + Key + "\" /v ProdIDMin /t REG_DWORD /d " + std::to_string(minimum));
        Reg("add \"" + Key + "\" /v ProdIDMax /t REG_DWORD /d " + std::to_string(maximum));
        Reg("add \"" + Key + "\" /v ProdIDString /t REG_SZ /d \"\"");
    }
    ~CConfiguration() { RunProgram("reg.exe delete \"" + Key + "\" /f /reg:32"); }

private:
    static void Reg(const std::string& arguments) {
        const ProgramRun run = RunProgram("reg.exe " + arguments + " /f /reg:32");
        EXPECT_EQ(run.ExitCode, 0u) << arguments << ": " << run.Errors;
    }
    std::string Key;
};

// A plain USB node without the phone interfaces, vendor and product configured: reported by
// the hardware-identifier scan once the node changes settled, named by its location, without
// a device class (status 2) and identified by its configuration.
TEST_F(DriverStage, ConfiguredDeviceIsFoundByTheHardwareIdentifierScan) {
    // Written before the media starts, which reads the configurations.
    Host.reset();
    const CConfiguration configuration("DriverStageModem", 0x2345, 0x0010, 0x0020);
    Host = std::make_unique<CMediaHost>();
    ASSERT_NE(Host->Media(), nullptr);

    Phone modem;
    modem.Vendor = 0x2345;
    modem.Product = 0x0015;
    modem.Composite = false;
    modem.Serial = "MODEM1";
    modem.Prefix.clear();
    modem.Location = "Modem Port 1";
    PhoneInterface node;
    node.Class = PHONEBUS_CLASS_NONE;
    modem.Interfaces.push_back(node);

    const HostEvent arrived = PlugAndWait(7, modem);
    EXPECT_EQ(arrived.Name, "Modem Port 1");
    EXPECT_EQ(arrived.Identifier, "DriverStageModem");
    EXPECT_EQ(arrived.StatusFlags, 2u);
    // Not checked: that the scan lets the device go after the unplug. Wine's device sets
    // without DIGCF_DEVICEINTERFACE ignore DIGCF_PRESENT, so the scan still finds the node
    // there, and the module cannot tell a removed node from a present one.
    EXPECT_EQ(Phones->Unplug(7), 0u);
    WaitNodesRemoved(7, 1);
}

// The phone starts talking on its client-initiated interface: usbmm.exe in server mode gets
// the stream the phone started, and the phone's frame on it.
TEST_F(DriverStage, ServerModeTakesTheStreamThePhoneStarted) {
    Phone phone = NumberedPhone(0x00B2, "SERIAL8", "6&88888888&0", "Server");
    phone.Interfaces.push_back(phone.Interfaces[1]);
    phone.Interfaces[2].ServiceName = "SYNCML-SYNC-CLIENT-INIT";
    phone.Interfaces[2].Number = 2;
    PlugAndWait(8, phone);
    Host.reset();  // the host is usbmm.exe now

    CChildProcess serve(Quoted(BesideThisProgram("usbmm.exe")) + " serve 4");
    ASSERT_TRUE(Phones->WaitUntil([&] { return Phones->CountsOf(8, 2).WaitingReads != 0; },
                                  ArrivalLimitMs))
        << "server mode keeps no read on the client-initiated interface";
    Phones->Send(8, 2, {0x80, 0x00, 0x07, 0x10, 0x00, 0x20, 0x00});
    const ProgramRun run = serve.Wait(30000);
    EXPECT_EQ(run.ExitCode, 0u) << run.Errors;
    EXPECT_NE(run.Output.find("incoming connection: device 0x"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("80 00 07 10 00 20 00"), std::string::npos) << run.Output;
    EXPECT_EQ(Phones->Unplug(8), 0u);
    WaitNodesRemoved(8, 3);
}

// The same in this process: the host's sink advises the stream inside IncomingConnection,
// the phone's frame reaches it, and the host ends server mode, the stream and the media.
TEST_F(DriverStage, InProcessServerModeTakesTheStreamThePhoneStarted) {
    Phone phone = NumberedPhone(0x00B3, "SERIAL9", "6&99999999&0", "InProcess");
    phone.Interfaces.push_back(phone.Interfaces[1]);
    phone.Interfaces[2].ServiceName = "SYNCML-SYNC-CLIENT-INIT";
    phone.Interfaces[2].Number = 2;
    const HostEvent arrived = PlugAndWait(9, phone);

    // The sinks' references are not counted, so they must outlive the module's use of them:
    // server mode, the stream and the media all end in this scope, in a host's order, and the
    // stream is let go while the module is still loaded.
    CStreamSink frames;
    CServerSink server(&frames);
    IServerModeMM* mode = nullptr;
    ASSERT_EQ(Host->Media()->QueryInterface(IID_IServerModeMM, reinterpret_cast<void**>(&mode)),
              S_OK);
    EXPECT_EQ(mode->StartServer(3, &server), S_OK);
    EXPECT_TRUE(Phones->WaitUntil([&] { return Phones->CountsOf(9, 2).WaitingReads != 0; },
                                  ArrivalLimitMs))
        << "server mode keeps no read on the client-initiated interface";
    const Bytes frame{0x80, 0x00, 0x07, 0x10, 0x00, 0x20, 0x00};
    Phones->Send(9, 2, frame);
    DWORD service = 0;
    IDataStreamMM* stream = server.WaitIncoming(StreamLimitMs, &service);
    EXPECT_NE(stream, nullptr) << "no incoming connection";
    if (stream != nullptr) {
        EXPECT_EQ(service, 3u);
        MM_STREAM_INFO info{};
        EXPECT_EQ(stream->GetInfo(&info), S_OK);
        EXPECT_EQ(info.DeviceId, arrived.DeviceId);
        EXPECT_TRUE(frames.WaitFrames(1, StreamLimitMs));
        const std::vector<Bytes> seen = frames.Frames();
        EXPECT_EQ(seen.size(), 1u);
        if (!seen.empty()) {
            EXPECT_EQ(seen.front(), frame);
        }
    }

    EXPECT_EQ(mode->StopServer(3), S_OK);
    if (stream != nullptr) {
        EXPECT_EQ(stream->Close(), S_OK);
    }
    server.ReleaseStreams();
    mode->Release();
    Host.reset();
    EXPECT_EQ(Phones->Unplug(9), 0u);
    WaitNodesRemoved(9, 3);
}

}  // namespace
