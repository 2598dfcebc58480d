// A machine snapshotted, the machine reset and the snapshot replayed: the host sees the same
// devices, and the replayed machine records the same snapshot.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "snapshot/Anonymizer.h"
#include "tests/snapshot/SnapshotTestSupport.h"

namespace {

using discovery_test::Phone;
using discovery_test::PhoneInterface;
using snapshot::RequestAnswer;
using snapshot_test::SeenDevice;

constexpr GUID SetupClassNet = {
    0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

std::vector<BYTE> Utf16Bytes(const std::u16string& text) {
    std::vector<BYTE> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    return bytes;
}

const snapshot::PhoneInterface& Recorded(const snapshot::Snapshot& recorded,
                                         const std::string& path) {
    for (const auto& entry : recorded.Interfaces) {
        if (entry.Path == path) return entry;
    }
    throw std::out_of_range("not recorded: " + path);
}

class RoundTrip : public snapshot_test::SnapshotTest {
protected:
    // A composite phone of all classes (one main interface unnamed), a phone whose interfaces are all named (one of them
    // failing its name request), a phone whose name request never completes, a configured
    // device without the driver and an unrelated node.
    void PlugMixedMachine() {
        Composite = sim::PlugPhone(
            Phone(0x00AB, {PhoneInterface(GUID_PHONE_INTERFACE, 0, u"OBEX File Transfer"),
                           PhoneInterface(GUID_PHONE_INTERFACE, 1, u"SYNCML-SYNC"),
                           PhoneInterface(GUID_PHONE_INTERFACE, 2, u"SYNCML-DM"),
                           PhoneInterface(GUID_PHONE_INTERFACE, 3, std::nullopt),
                           PhoneInterface(GUID_PHONE_SERVICE0_INTERFACE, 4, std::nullopt),
                           PhoneInterface(GUID_PHONE_SERVICE5_INTERFACE, 5, std::nullopt)}));

        sim::PhoneSpec named =
            Phone(0x00AC, {PhoneInterface(GUID_PHONE_INTERFACE, 0, u"Kelvaro Services"),
                           PhoneInterface(GUID_PHONE_INTERFACE, 1, u"SYNCML-SYNC"),
                           PhoneInterface(GUID_PHONE_INTERFACE, 2, u"SyncML OBEX USB Client"),
                           PhoneInterface(GUID_PHONE_INTERFACE, 3, u"SYNCML-DM"),
                           PhoneInterface(GUID_PHONE_SERVICE0_INTERFACE, 4, std::nullopt)});
        for (auto& layout : named.Interfaces) layout.DeviceName = u"Second Phone";
        named.Interfaces[3].Answers[IOCTL_USBPHONE_GET_SERVICE_NAME] =
            sim::Answer::Fail(ERROR_GEN_FAILURE);
        AllNamed = sim::PlugPhone(named);

        sim::PhoneSpec silent =
            Phone(0x00AD, {PhoneInterface(GUID_PHONE_INTERFACE, 0, u"OBEX File Transfer")});
        silent.Interfaces[0].Answers[IOCTL_USBPHONE_GET_DEVICE_INFO] = sim::Answer::Never();
        Silent = sim::PlugPhone(silent);

        Configure("Modem", 0x2345, 0x0010, 0x0020);
        sim::DeviceSpec modem;
        modem.HardwareIds = {"USB\\VID_2345&PID_0015&REV_0100", "USB\\VID_2345&PID_0015"};
        modem.Location = "Port_#0002.Hub_#0001";
        sim::PlugDevice(modem);

        sim::DeviceSpec unrelated;
        unrelated.HardwareIds = {"PCI\\VEN_10EC&DEV_8168&REV_15", "PCI\\VEN_10EC&DEV_8168"};
        unrelated.SetupClass = SetupClassNet;
        unrelated.Location = "PCI bus 2, device 0, function 0";
        sim::PlugDevice(unrelated);
    }

    // Starts the media and waits until the three phones (the silent one without a name)
    // and the configured device are listed; a node change after the phones makes sure the
    // scan runs.
    std::vector<SeenDevice> StartAndSee() {
        Start();
        EXPECT_TRUE(WaitForListed(3));
        NodesChanged();
        EXPECT_TRUE(WaitForListed(4));
        return Seen();
    }

    sim::PhoneId Composite = 0;
    sim::PhoneId AllNamed = 0;
    sim::PhoneId Silent = 0;
};

TEST_F(RoundTrip, RecordsEveryAnswerAsTheModuleReadsIt) {
    PlugMixedMachine();
    const snapshot::Snapshot recorded = snapshot::RecordMachine();

    ASSERT_EQ(recorded.Interfaces.size(), 12u);
    const auto& obex = Recorded(recorded, sim::InterfacePath(Composite, 0));
    EXPECT_EQ(obex.InstanceId, sim::InterfaceInstanceId(Composite, 0));
    EXPECT_EQ(obex.Parent, "VID_1234&PID_00AB\\5&ABC&0&171");
    ASSERT_EQ(obex.Open, snapshot::PhoneInterface::Access::Opened);
    EXPECT_EQ(obex.ServiceName->What, RequestAnswer::Outcome::Completed);
    EXPECT_EQ(obex.ServiceName->Bytes, Utf16Bytes(u"OBEX File Transfer"));
    EXPECT_EQ(obex.InterfaceFlag->Bytes, std::vector<BYTE>(4, 0));
    EXPECT_EQ(obex.DeviceInfo->Bytes, Utf16Bytes(u"Zentu Phone"));

    const auto& failing = Recorded(recorded, sim::InterfacePath(AllNamed, 3));
    EXPECT_EQ(failing.ServiceName->What, RequestAnswer::Outcome::Failed);
    EXPECT_EQ(failing.ServiceName->Error, static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_EQ(failing.DeviceInfo->Bytes, Utf16Bytes(u"Second Phone"));

    const auto& silent = Recorded(recorded, sim::InterfacePath(Silent, 0));
    EXPECT_EQ(silent.DeviceInfo->What, RequestAnswer::Outcome::Pending);
    EXPECT_EQ(sim::PendingRequests(Silent, 0, sim::RequestKind::Control), 0u);

    const auto& service0 = Recorded(recorded, sim::InterfacePath(AllNamed, 4));
    EXPECT_FALSE(service0.ServiceName.has_value()) << "only main-class interfaces are asked";

    ASSERT_EQ(recorded.Parents.size(), 3u);
    EXPECT_EQ(recorded.Parents[0].RegistryKey, "VID_1234&PID_00AB\\5&ABC&0&171");
    EXPECT_EQ(recorded.Parents[0].ParentIdPrefix, "6&1A2B3C4D&171");

    // The three phone parents in the USB class, the unrelated node in Net, then the modem
    // without a class.
    ASSERT_EQ(recorded.Nodes.size(), 5u);
    EXPECT_EQ(recorded.Nodes[0].InstanceId, sim::ParentInstanceId(Composite));
    EXPECT_EQ(recorded.Nodes[3].HardwareIds.size(), 2u);
    EXPECT_EQ(recorded.Nodes[3].SetupClass, std::optional<GUID>(SetupClassNet));
    EXPECT_EQ(recorded.Nodes[4].HardwareIds.front(), "USB\\VID_2345&PID_0015&REV_0100");
    EXPECT_EQ(recorded.Nodes[4].Location, "Port_#0002.Hub_#0001");
    EXPECT_FALSE(recorded.Nodes[4].SetupClass.has_value());

    ASSERT_EQ(recorded.Configurations.size(), 1u);
    EXPECT_EQ(recorded.Configurations[0].Name, "Modem");
    EXPECT_EQ(recorded.Configurations[0].VendorID, 0x2345u);
    EXPECT_FALSE(recorded.Configurations[0].ProdIDString.has_value());
}

TEST_F(RoundTrip, ReplayedMachineLooksTheSameToTheHostAndRecordsTheSame) {
    PlugMixedMachine();
    const snapshot::Snapshot first = snapshot::RecordMachine();
    const std::vector<SeenDevice> original = StartAndSee();
    ASSERT_EQ(original.size(), 4u);
    EXPECT_EQ(original[0], (SeenDevice{"Zentu Phone", "0\\VID_1234&PID_00AB\\5&ABC&0&171", 0,
                                       {0, 1, 2, 3, 4, 5, 128}}));
    EXPECT_EQ(original[1], (SeenDevice{"Second Phone", "0\\VID_1234&PID_00AC\\5&ABC&0&172", 0,
                                       {1, 2, 3, 128}}));
    EXPECT_EQ(original[2], (SeenDevice{"", "0\\VID_1234&PID_00AD\\5&ABC&0&173", 0, {1, 2, 128}}));
    EXPECT_EQ(original[3].Status, 2u);

    // The file in between, as a maintainer gets it.
    const std::string file = TestFile("snapshot.json");
    snapshot::SaveSnapshot(first, file);
    NewMedia();
    sim::Reset();
    sim::SetHandleReuse(true);
    winapi::SetTimeScale(0.01);

    const snapshot::Snapshot read = snapshot::LoadSnapshot(file);
    std::remove(file.c_str());
    const sim::Replayed replayed = sim::Replay(read, snapshot_test::RegistryBase());
    EXPECT_EQ(replayed.Phones.size(), 3u);
    EXPECT_EQ(replayed.Devices.size(), 2u);
    EXPECT_EQ(StartAndSee(), original);
    EXPECT_EQ(Object->Media->Uninitialize(), S_OK);

    const snapshot::Snapshot second = snapshot::RecordMachine();
    EXPECT_EQ(snapshot::ToJson(second), snapshot::ToJson(first));
}

TEST_F(RoundTrip, AnonymizedSnapshotHidesSerialsAndNamesAndStillReplays) {
    sim::PhoneSpec phone = discovery_test::FivePartPhone(0x00AB);
    phone.ParentInstance = "353456789012345";
    phone.ParentIdPrefix = "7&2F00DEAD&0";
    for (auto& layout : phone.Interfaces) layout.DeviceName = u"Alice's phone";
    sim::PlugPhone(phone);
    snapshot::Snapshot recorded = snapshot::RecordMachine();
    snapshot::Anonymize(recorded);
    const std::string text = snapshot::ToJson(recorded);
    for (const char* secret : {"353456789012345", "2F00DEAD", "2f00dead", "Alice"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    EXPECT_TRUE(recorded.Anonymized);

    sim::Reset();
    sim::SetHandleReuse(true);
    winapi::SetTimeScale(0.01);
    sim::Replay(snapshot::FromJson(text), snapshot_test::RegistryBase());
    Start();
    ASSERT_TRUE(WaitForListed(1));
    const std::vector<SeenDevice> seen = Seen();
    ASSERT_EQ(seen.size(), 1u);
    // The parent is still found through its prefix, under its placeholder.
    EXPECT_EQ(seen[0], (SeenDevice{"Phone 1", "0\\VID_1234&PID_00AB\\00000002", 0,
                                   {1, 2, 3, 4, 5, 128}}));
}

}  // namespace
