// The hardware-identifier scan: reports the device nodes of the scanned setup classes whose
// first hardware identifier matches a phone configuration, except the parents of listed
// phones, and removes the entries of nodes that are gone.
//
// Thread: the monitor thread only. The list's own operations take its lock; the scan takes
// it itself only while it reads, and reports without it. `Configurations` is read without a
// lock: its owner fills it before the monitor starts and drops it after the monitor ended.
#pragma once

#include "devices/DeviceList.h"
#include "devices/UsbConfiguration.h"
#include "platform/win32.h"

class CHardwareScan {
public:
    // `listed`: the reported list; `refresh`: set when nothing configured is present, so that
    // a full enumeration pass finds what else changed. Both outlive the scan.
    CHardwareScan(CDeviceList& listed, HANDLE refresh) noexcept;

    // One scan. With no configuration it logs E_FAIL (detail 0) and does nothing else.
    void Run(const ConfigurationList& configurations);

private:
    CDeviceList& Listed;
    HANDLE RefreshEvent;
};
