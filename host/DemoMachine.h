// The demo's simulated machine (Linux build), shared by `usbmm demo` and `usbmm sim`: a
// composite phone with every service interface, a device known only by its configuration,
// and the phone's folder.
#pragma once

#include <string>

#include "sim/Machine.h"
#include "sim/ObexFolderServer.h"

// The phone's interfaces, by index: its OBEX service and its client-initiated channel.
constexpr std::size_t DemoObexInterface = 0;
constexpr std::size_t DemoSyncClientInterface = 3;

// Phone 1234:00AB "Demo Phone": three named main interfaces (OBEX File Transfer,
// SYNCML-SYNC, SYNCML-DM), the client-initiated SyncML channel, and the two further classes.
sim::PhoneSpec DemoPhone();
// Device 2345:0031 at "Port_#0002.Hub_#0001", without driver interfaces.
sim::DeviceSpec DemoModem();
// Writes the configuration "DemoModem" (vendor 2345, products 0011 to 001F and 0030, 0031)
// under the support library's registry base.
void WriteDemoConfiguration();
// What the demo phone's OBEX folder holds; `withFolders` adds a Documents folder.
sim::ObexFolderServer::Folder DemoFolder(bool withFolders);
