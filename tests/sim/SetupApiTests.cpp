// The device tree through SetupAPI: members of setup-class and interface-class sets, ids,
// properties, the detail size query and record checks, snapshots with live ids and
// properties, and injected failures.
#include <functional>
#include <stdexcept>

#include "tests/sim/SimTest.h"

namespace sim_test {
namespace {

constexpr GUID GUID_DEVCLASS_IMAGE = {
    0x6BDD1FC6, 0x810F, 0x11D0, {0xBE, 0xC7, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};

// Owns a set for one test step.
class DeviceSet {
public:
    DeviceSet(const GUID* classGuid, DWORD flags)
        : Handle(SetupDiGetClassDevsA(classGuid, nullptr, nullptr, flags)) {}
    ~DeviceSet() {
        if (Handle != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(Handle);
    }
    DeviceSet(const DeviceSet&) = delete;
    DeviceSet& operator=(const DeviceSet&) = delete;
    HDEVINFO get() const { return Handle; }

    std::vector<SP_DEVINFO_DATA> Devices() const {
        std::vector<SP_DEVINFO_DATA> devices;
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        while (SetupDiEnumDeviceInfo(Handle, static_cast<DWORD>(devices.size()), &device))
            devices.push_back(device);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
        return devices;
    }
    std::string InstanceId(SP_DEVINFO_DATA device) const {
        char id[255] = {};
        EXPECT_TRUE(SetupDiGetDeviceInstanceIdA(Handle, &device, id, sizeof id, nullptr));
        return id;
    }
    // The property's bytes, or the error reading it fails with.
    std::pair<std::string, DWORD> Property(SP_DEVINFO_DATA device, DWORD property) const {
        BYTE buffer[255] = {};
        DWORD type = 0;
        if (!SetupDiGetDeviceRegistryPropertyA(Handle, &device, property, &type, buffer,
                                               sizeof buffer, nullptr)) {
            return {"", GetLastError()};
        }
        DWORD required = 0;
        SetupDiGetDeviceRegistryPropertyA(Handle, &device, property, nullptr, nullptr, 0,
                                          &required);
        return {std::string(reinterpret_cast<char*>(buffer), required), ERROR_SUCCESS};
    }

private:
    HDEVINFO Handle;
};

std::vector<std::string> Ids(const DeviceSet& set) {
    std::vector<std::string> ids;
    for (const SP_DEVINFO_DATA& device : set.Devices()) ids.push_back(set.InstanceId(device));
    return ids;
}

class SetupApiTest : public SimTest {};

// The parent's multi-string: two ids and the closing empty one (the literal's own zero).
constexpr char HardwareIds[] = "USB\\VID_1234&PID_00AB&REV_0100\0USB\\VID_1234&PID_00AB\0";

TEST_F(SetupApiTest, PhoneNodesInInterfaceAndSetupClassSets) {
    const sim::PhoneId phone = sim::PlugPhone(CompositePhone());
    DeviceSet main(&GUID_PHONE_INTERFACE, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    const std::vector<SP_DEVINFO_DATA> devices = main.Devices();
    ASSERT_EQ(devices.size(), 3u);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(main.InstanceId(devices[i]), sim::InterfaceInstanceId(phone, i));
        EXPECT_EQ(devices[i].DevInst, sim::InterfaceNode(phone, i));
        EXPECT_EQ(devices[i].ClassGuid, sim::SetupClassPhone);
    }

    DeviceSet usb(&sim::SetupClassUsb, DIGCF_PRESENT);
    ASSERT_EQ(Ids(usb), std::vector<std::string>{"USB\\VID_1234&PID_00AB\\5&ABC&0&2"});
    const SP_DEVINFO_DATA parent = usb.Devices()[0];
    EXPECT_EQ(parent.DevInst, sim::PhoneNode(phone));
    EXPECT_EQ(usb.Property(parent, SPDRP_HARDWAREID),
              std::make_pair(std::string(HardwareIds, sizeof HardwareIds), DWORD{ERROR_SUCCESS}));
    EXPECT_EQ(usb.Property(parent, SPDRP_LOCATION_INFORMATION),
              std::make_pair(std::string("Port_#0002.Hub_#0001", 21), DWORD{ERROR_SUCCESS}));
    EXPECT_EQ(usb.Property(parent, SPDRP_DEVICEDESC).second,
              static_cast<DWORD>(ERROR_INVALID_DATA));

    EXPECT_EQ(
        sim::RegistryReadString(
            "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_00AB\\5&ABC&0&2", "ParentIdPrefix"),
        "6&1A2B3C4D&0");
}

// As under the class's registry key: by path, so two phones of one model interleave, each
// function of the first before the same function of the second; devices in that order too.
TEST_F(SetupApiTest, InterfaceSetsListTwoPhonesOfOneModelByPath) {
    sim::PhoneSpec layout = CompositePhone();
    layout.Start = sim::PhoneStart::AllAtOnce();
    sim::PhoneSpec twin = layout;
    twin.ParentInstance = "5&ABC&0&9";
    twin.ParentIdPrefix = "6&1A2B3C4D&9";
    const sim::PhoneId second = sim::PlugPhone(twin);  // plugged first, listed second
    const sim::PhoneId first = sim::PlugPhone(layout);
    DeviceSet main(&GUID_PHONE_INTERFACE, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    std::vector<std::string> paths, expected;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(main.get(), nullptr, &GUID_PHONE_INTERFACE, i, &data);
         ++i) {
        char buffer[512] = {};
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(main.get(), &data, detail, sizeof buffer,
                                                     nullptr, nullptr));
        paths.push_back(detail->DevicePath);
    }
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < 3; ++i) {
        expected.push_back(sim::InterfacePath(first, i));
        expected.push_back(sim::InterfacePath(second, i));
        ids.push_back(sim::InterfaceInstanceId(first, i));
        ids.push_back(sim::InterfaceInstanceId(second, i));
    }
    EXPECT_EQ(paths, expected);
    EXPECT_EQ(Ids(main), ids);
}

TEST_F(SetupApiTest, DeviceWithoutClassBelongsToTheNullClassUntilItGetsOne) {
    const sim::NodeId node =
        sim::PlugDevice({{"USB\\VID_4321&PID_0042&REV_0001", "USB\\VID_4321&PID_0042"},
                         std::nullopt,
                         std::nullopt,
                         ""});
    {
        DeviceSet none(&GUID_NULL, DIGCF_PRESENT);
        const std::vector<SP_DEVINFO_DATA> devices = none.Devices();
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].ClassGuid, GUID_NULL);
        EXPECT_EQ(devices[0].DevInst, node);
        EXPECT_EQ(none.Property(devices[0], SPDRP_LOCATION_INFORMATION).second,
                  static_cast<DWORD>(ERROR_INVALID_DATA));
        EXPECT_TRUE(DeviceSet(&GUID_DEVCLASS_IMAGE, DIGCF_PRESENT).Devices().empty());
    }
    sim::SetNodeClass(node, GUID_DEVCLASS_IMAGE);
    EXPECT_TRUE(DeviceSet(&GUID_NULL, DIGCF_PRESENT).Devices().empty());
    DeviceSet image(&GUID_DEVCLASS_IMAGE, DIGCF_PRESENT);
    ASSERT_EQ(image.Devices().size(), 1u);
    EXPECT_EQ(image.Devices()[0].ClassGuid, GUID_DEVCLASS_IMAGE);
}

TEST_F(SetupApiTest, InterfaceDetailSizeQueryAndRecordChecks) {
    const sim::PhoneId phone = sim::PlugPhone(CompositePhone());
    DeviceSet set(&GUID_PHONE_SERVICE5_INTERFACE, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    ASSERT_TRUE(
        SetupDiEnumDeviceInterfaces(set.get(), nullptr, &GUID_PHONE_SERVICE5_INTERFACE, 0, &data));
    EXPECT_EQ(data.InterfaceClassGuid, GUID_PHONE_SERVICE5_INTERFACE);
    EXPECT_EQ(data.Flags, SPINT_ACTIVE);
    const std::string path = sim::InterfacePath(phone, 4);

    DWORD required = 0;
    SetLastError(Poison);
    EXPECT_FALSE(
        SetupDiGetDeviceInterfaceDetailA(set.get(), &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(required, 4 + path.size() + 1);

    std::vector<char> buffer(1000);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    struct Case {
        DWORD CbSize;
        DWORD Size;
        DWORD Error;
    };
    for (const Case& c : {Case{8, 995, ERROR_INVALID_USER_BUFFER},  // the 64-bit size
                          Case{5, 10, ERROR_INSUFFICIENT_BUFFER},
                          Case{5, 4, ERROR_INVALID_USER_BUFFER}, Case{5, 995, ERROR_SUCCESS}}) {
        detail->cbSize = c.CbSize;
        SetLastError(Poison);
        const BOOL ok =
            SetupDiGetDeviceInterfaceDetailA(set.get(), &data, detail, c.Size, nullptr, nullptr);
        EXPECT_EQ(ok != FALSE, c.Error == ERROR_SUCCESS) << c.CbSize << " " << c.Size;
        EXPECT_EQ(GetLastError(), c.Error == ERROR_SUCCESS ? Poison : c.Error)
            << c.CbSize << " " << c.Size;
    }
    EXPECT_EQ(std::string(detail->DevicePath), path);

    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set.get(), &data, detail, 995, nullptr, &device));
    EXPECT_EQ(device.DevInst, sim::InterfaceNode(phone, 4));
    EXPECT_EQ(set.InstanceId(device), sim::InterfaceInstanceId(phone, 4));

    SP_DEVICE_INTERFACE_DATA next{};
    next.cbSize = sizeof next;
    SetLastError(Poison);
    EXPECT_FALSE(
        SetupDiEnumDeviceInterfaces(set.get(), nullptr, &GUID_PHONE_SERVICE5_INTERFACE, 1, &next));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    // Interfaces of another class are not in this set's nodes.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set.get(), nullptr, &GUID_PHONE_INTERFACE, 0, &next));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
}

TEST_F(SetupApiTest, InstanceIdSizeQuery) {
    const sim::PhoneId phone = sim::PlugPhone(CompositePhone());
    DeviceSet set(&GUID_PHONE_INTERFACE, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVINFO_DATA device = set.Devices().at(0);
    const std::string id = sim::InterfaceInstanceId(phone, 0);
    DWORD required = 0;
    char small[8];
    SetLastError(Poison);
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(set.get(), &device, small, sizeof small, &required));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(required, id.size() + 1);
    device.cbSize = 32;
    SetLastError(Poison);
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(set.get(), &device, small, sizeof small, &required));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
}

TEST_F(SetupApiTest, SetIsASnapshotAndRemovedNodesStayNonPresent) {
    const sim::PhoneId phone = sim::PlugPhone(CompositePhone());
    const std::string path = sim::InterfacePath(phone, 0);
    const sim::NodeId node = sim::InterfaceNode(phone, 0);
    DeviceSet before(&GUID_PHONE_INTERFACE, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    sim::UnplugPhone(phone);
    EXPECT_EQ(before.Devices().size(), 3u);
    EXPECT_TRUE(
        DeviceSet(&GUID_PHONE_INTERFACE, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE).Devices().empty());

    DeviceSet all(&GUID_PHONE_INTERFACE, DIGCF_DEVICEINTERFACE);
    EXPECT_EQ(all.Devices().size(), 3u);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(all.get(), nullptr, &GUID_PHONE_INTERFACE, 0, &data));
    EXPECT_EQ(data.Flags & SPINT_ACTIVE, 0u);

    // Plugged again, the phone comes back on the same nodes and paths; its interfaces replace
    // the removed ones, in sets and for opening by path.
    const sim::PhoneId again = sim::PlugPhone(CompositePhone());
    EXPECT_EQ(sim::InterfacePath(again, 0), path);
    EXPECT_EQ(sim::InterfaceNode(again, 0), node);
    EXPECT_THROW(sim::InterfaceNode(phone, 0), std::out_of_range) << "the old phone is forgotten";
    EXPECT_EQ(
        DeviceSet(&GUID_PHONE_INTERFACE, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE).Devices().size(),
        3u);
    DeviceSet everyInterface(&GUID_PHONE_INTERFACE, DIGCF_DEVICEINTERFACE);
    DWORD listed = 0;
    while (SetupDiEnumDeviceInterfaces(everyInterface.get(), nullptr, &GUID_PHONE_INTERFACE,
                                       listed, &data)) {
        EXPECT_NE(data.Flags & SPINT_ACTIVE, 0u);
        ++listed;
    }
    EXPECT_EQ(listed, all.Devices().size());
    File reopened(CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_NE(reopened.get(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(sim::OpenFiles(again, 0), 1u);
}

// Members stay listed, but their ids and properties come from the device: once a member that
// was present has gone they fail, and they follow the device while it stays.
TEST_F(SetupApiTest, IdsAndPropertiesOfAMemberAreReadFromTheDevice) {
    const sim::PhoneId phone = sim::PlugPhone(CompositePhone());
    const sim::NodeId plain = sim::PlugDevice(
        {{"USB\\VID_4321&PID_0042&REV_0001", "USB\\VID_4321&PID_0042"}, std::nullopt,
         std::nullopt, ""});
    DeviceSet interfaces(&GUID_PHONE_INTERFACE, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    DeviceSet all(nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    const SP_DEVINFO_DATA member = interfaces.Devices().at(0);
    SP_DEVINFO_DATA device{};
    for (const SP_DEVINFO_DATA& entry : all.Devices()) {
        if (entry.DevInst == plain) device = entry;
    }
    ASSERT_EQ(device.DevInst, plain);

    const std::string instance = sim::InterfaceInstanceId(phone, 0);
    sim::SetNodeClass(plain, GUID_DEVCLASS_IMAGE);
    EXPECT_EQ(all.Property(device, SPDRP_CLASSGUID).first,
              std::string("{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}", 39));
    sim::UnplugPhone(phone);
    sim::UnplugDevice(plain);
    EXPECT_EQ(interfaces.Devices().size(), 3u) << "the members stay listed";
    char id[255];
    DWORD required = 0;
    SetLastError(Poison);
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(interfaces.get(), const_cast<SP_DEVINFO_DATA*>(&member),
                                             id, sizeof id, &required));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
    for (DWORD property : {SPDRP_HARDWAREID, SPDRP_CLASSGUID, SPDRP_LOCATION_INFORMATION}) {
        EXPECT_EQ(all.Property(device, property).second, static_cast<DWORD>(ERROR_NO_SUCH_DEVINST))
            << property;
    }

    // A set of devices that were not present when it was made reads them as they are.
    DeviceSet absent(&GUID_PHONE_INTERFACE, DIGCF_DEVICEINTERFACE);
    ASSERT_EQ(absent.Devices().size(), 3u);
    EXPECT_EQ(absent.InstanceId(absent.Devices()[0]), instance);
    // Plugged again, the device answers again, also in the set made before.
    sim::PlugPhone(CompositePhone());
    EXPECT_EQ(interfaces.InstanceId(member), instance);
}

TEST_F(SetupApiTest, PluggingAPresentPhoneAgainIsRefusedWholly) {
    sim::PlugPhone(CompositePhone());
    EXPECT_THROW(sim::PlugPhone(CompositePhone()), std::invalid_argument);
    EXPECT_EQ(DeviceSet(&sim::SetupClassUsb, DIGCF_PRESENT).Devices().size(), 1u);
    EXPECT_EQ(DeviceSet(&GUID_PHONE_INTERFACE, DIGCF_DEVICEINTERFACE).Devices().size(), 3u);
}

TEST_F(SetupApiTest, InjectedFailureMakesNoSet) {
    sim::PlugPhone(CompositePhone());
    sim::SetClassDevsError(GUID_PHONE_INTERFACE, ERROR_NOT_ENOUGH_MEMORY);
    SetLastError(Poison);
    EXPECT_EQ(SetupDiGetClassDevsA(&GUID_PHONE_INTERFACE, nullptr, nullptr,
                                   DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(DeviceSet(&sim::SetupClassUsb, DIGCF_PRESENT).Devices().size(), 1u);
    sim::SetClassDevsError(GUID_PHONE_INTERFACE, ERROR_SUCCESS);
    EXPECT_EQ(
        DeviceSet(&GUID_PHONE_INTERFACE, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE).Devices().size(),
        3u);
}

TEST_F(SetupApiTest, EnumeratorNarrowsTheSet) {
    const sim::PhoneId phone = sim::PlugPhone(CompositePhone());
    const std::string parent = sim::ParentInstanceId(phone);
    struct Case {
        const char* Enumerator;
        std::size_t Count;
    };
    for (const Case& c : {Case{"USB", 1}, Case{"usb", 1}, Case{"PCI", 0}, Case{parent.c_str(), 1},
                          Case{"USB\\VID_1234&PID_00AB\\9&FFF", 0}}) {
        HDEVINFO set =
            SetupDiGetClassDevsA(&sim::SetupClassUsb, c.Enumerator, nullptr, DIGCF_PRESENT);
        ASSERT_NE(set, INVALID_HANDLE_VALUE);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        std::size_t count = 0;
        while (SetupDiEnumDeviceInfo(set, static_cast<DWORD>(count), &device)) ++count;
        EXPECT_EQ(count, c.Count) << c.Enumerator;
        SetupDiDestroyDeviceInfoList(set);
    }
}

// Sets made with one query while the tree stays share their members; every change of the
// tree shows in the next set, and none in a set made before it.
TEST_F(SetupApiTest, EachChangeShowsInTheNextSetOfTheSameQuery) {
    constexpr DWORD Present = DIGCF_PRESENT;
    const sim::DeviceSpec plain{{"USB\\VID_4321&PID_0042"}, sim::SetupClassUsb, std::nullopt,
                                "USB\\VID_4321&PID_0042\\7&ab"};
    sim::PhoneId phone = 0;
    sim::NodeId device = 0;
    struct Step {
        const char* Change;
        std::function<void()> Make;
        std::size_t Members;  // present USB nodes after it
    };
    const Step steps[] = {
        {"phone plugged", [&] { phone = sim::PlugPhone(CompositePhone()); }, 1},
        {"device plugged", [&] { device = sim::PlugDevice(plain); }, 2},
        {"class changed", [&] { sim::SetNodeClass(device, GUID_DEVCLASS_IMAGE); }, 1},
        {"class back", [&] { sim::SetNodeClass(device, sim::SetupClassUsb); }, 2},
        {"device unplugged", [&] { sim::UnplugDevice(device); }, 1},
        {"phone unplugged", [&] { sim::UnplugPhone(phone); }, 0},
        {"phone back", [&] { phone = sim::PlugPhone(CompositePhone()); }, 1},
        {"reset", [&] { sim::Reset(); }, 0},
    };
    std::size_t members = 0;
    for (const Step& step : steps) {
        DeviceSet before(&sim::SetupClassUsb, Present);
        DeviceSet same(&sim::SetupClassUsb, Present);
        step.Make();
        DeviceSet after(&sim::SetupClassUsb, Present);
        EXPECT_EQ(before.Devices().size(), members) << step.Change;
        EXPECT_EQ(same.Devices().size(), members) << step.Change;
        EXPECT_EQ(after.Devices().size(), step.Members) << step.Change;
        members = step.Members;
    }

    // A node plugged again under its instance id in another case is the same node; a set made
    // before reads the id the node has now.
    device = sim::PlugDevice(plain);
    DeviceSet before(&sim::SetupClassUsb, Present);
    sim::UnplugDevice(device);
    sim::DeviceSpec upper = plain;
    upper.InstanceId = "USB\\VID_4321&PID_0042\\7&AB";
    EXPECT_EQ(sim::PlugDevice(upper), device);
    EXPECT_EQ(Ids(before), std::vector<std::string>{upper.InstanceId});
    EXPECT_EQ(Ids(DeviceSet(&sim::SetupClassUsb, Present)),
              std::vector<std::string>{upper.InstanceId});
}

TEST_F(SetupApiTest, RecordsOfAnotherSetAreRejected) {
    sim::PlugPhone(CompositePhone());
    DeviceSet main(&GUID_PHONE_INTERFACE, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    DeviceSet usb(&sim::SetupClassUsb, DIGCF_PRESENT);
    SP_DEVINFO_DATA foreign = main.Devices().at(2);
    char id[255];
    SetLastError(Poison);
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(usb.get(), &foreign, id, sizeof id, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
}  // namespace sim_test
