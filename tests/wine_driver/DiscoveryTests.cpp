// Phones found, named and lost through the phone bus driver, as the host sees them.
#include "tests/wine_driver/DriverFixture.h"

namespace {

constexpr HRESULT NoService = static_cast<HRESULT>(0x80043607);

// The name from the device-information request, the identifier from the parent node's
// "ParentIdPrefix", status 0, and the services the interface names give.
TEST_F(DriverStage, PluggedPhoneArrivesNamedWithItsServicesAndLeavesWhenUnplugged) {
    Phone phone = NamedPhone({"OBEX File Transfer", "SYNCML-SYNC", "SYNCML-DM"});
    phone.Name = "Zentu 6230";
    PhoneInterface five;
    five.Class = PHONEBUS_CLASS_SERVICE5;
    five.Number = 3;
    phone.Interfaces.push_back(five);

    const HostEvent arrived = PlugAndWait(1, phone);
    EXPECT_EQ(arrived.Name, "Zentu 6230");
    EXPECT_EQ(arrived.Identifier, "0\\VID_1234&PID_00AB\\SERIAL1");
    EXPECT_EQ(arrived.StatusFlags, 0u);
    struct {
        DWORD Service;
        HRESULT Result;
    } const services[] = {
        {1, S_OK}, {2, S_OK}, {3, S_OK}, {4, S_OK}, {5, S_OK}, {128, S_OK},
        // Every interface named itself, so the service-0 path is not taken.
        {0, NoService},
    };
    for (const auto& service : services) {
        EXPECT_EQ(Host->Media()->CheckService(arrived.DeviceId, service.Service), service.Result)
            << "service " << service.Service;
    }

    const HostEvent removed = UnplugAndWait(1, 4);
    EXPECT_EQ(removed.DeviceId, arrived.DeviceId);
    EXPECT_EQ(removed.Name, "Zentu 6230");
    EXPECT_EQ(Host->CountOf(HostEvent::Arrived), 1u);
}

}  // namespace
