#include "host/DemoMachine.h"

#include "host/Formatting.h"
#include "host/HostEvents.h"
#include "platform/PhoneDriver.h"
#include "platform/TavTools.h"

sim::PhoneSpec DemoPhone() {
    sim::PhoneSpec phone;
    phone.Vendor = 0x1234;
    phone.Product = 0x00AB;
    struct Service {
        const GUID* Class;
        const char16_t* Name;
    };
    const Service services[] = {{&GUID_PHONE_INTERFACE, u"OBEX File Transfer"},
                                {&GUID_PHONE_INTERFACE, u"SYNCML-SYNC"},
                                {&GUID_PHONE_INTERFACE, u"SYNCML-DM"},
                                {&GUID_PHONE_INTERFACE, u"SYNCML-SYNC-CLIENT-INIT"},
                                {&GUID_PHONE_SERVICE0_INTERFACE, nullptr},
                                {&GUID_PHONE_SERVICE5_INTERFACE, nullptr}};
    unsigned number = 0;
    for (const Service& service : services) {
        sim::InterfaceSpec layout;
        layout.InterfaceClass = *service.Class;
        layout.InterfaceNumber = number++;
        if (service.Name != nullptr) layout.ServiceName = service.Name;
        layout.DeviceName = u"Demo Phone";
        phone.Interfaces.push_back(layout);
    }
    // The demo's timeline shows one arrival with every service: all at once.
    phone.Start = sim::PhoneStart::AllAtOnce();
    return phone;
}

sim::DeviceSpec DemoModem() {
    sim::DeviceSpec modem;
    modem.HardwareIds = {"USB\\VID_2345&PID_0031&REV_0100", "USB\\VID_2345&PID_0031"};
    modem.Location = "Port_#0002.Hub_#0001";
    return modem;
}

void WriteDemoConfiguration() {
    BSTR base = TavGetRegistryBase();
    const std::string configuration = NarrowText(base) + "Configurations\\DemoModem";
    SysFreeString(base);
    // Products 0011 to 001F by range, and 0031 by the product list.
    sim::RegistryWriteDword(configuration, "VendorID", 0x2345);
    sim::RegistryWriteDword(configuration, "ProdIDMin", 0x0010);
    sim::RegistryWriteDword(configuration, "ProdIDMax", 0x0020);
    sim::RegistryWriteString(configuration, "ProdIDString", "0030, 0031");
}

sim::ObexFolderServer::Folder DemoFolder(bool withFolders) {
    const std::string readme = "hello from the phone\n";
    sim::ObexFolderServer::Folder folder{
        {"readme.txt", std::vector<BYTE>(readme.begin(), readme.end())},
        {"photo.jpg", std::vector<BYTE>(3000, 0xA5)}};
    if (withFolders) {
        const std::string notes = "notes kept on the phone\n";
        folder["Documents/notes.txt"] = std::vector<BYTE>(notes.begin(), notes.end());
    }
    return folder;
}
