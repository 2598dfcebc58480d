#include "host/ListCommand.h"

#include <cstdio>
#include <cstring>

#include "host/ExitCodes.h"
#include "host/Formatting.h"
#include "host/Interrupt.h"
#include "host/Monitor.h"
#include "host/StartFailure.h"

namespace {

std::string ServicesText(const std::vector<DWORD>& services) {
    std::string text;
    for (DWORD service : services) {
        if (!text.empty()) text += ' ';
        text += std::to_string(service);
    }
    return text.empty() ? "-" : text;
}

}  // namespace

HRESULT ReadDeviceList(IMediaMM* media, std::vector<ListedDevice>& devices) {
    MM_DEVICE_LIST list;
    std::memset(&list, 0, sizeof(list));
    const HRESULT result = media->GetDeviceList(&list);
    if (FAILED(result)) return result;
    for (WORD i = 0; i < list.EntryCount; ++i) {
        MM_DEVICE_INFO& entry = list.Entries[i];
        ListedDevice device;
        device.DeviceId = entry.DeviceId;
        device.Name = NarrowText(entry.Name);
        device.Identifier = NarrowText(entry.Identifier);
        device.StatusFlags = entry.StatusFlags;
        device.Services = ServicesOf(media, entry.DeviceId);
        devices.push_back(std::move(device));
        SysFreeString(entry.Name);
        SysFreeString(entry.Identifier);
    }
    CoTaskMemFree(list.Entries);
    return result;
}

std::string DeviceTable(const std::vector<ListedDevice>& devices) {
    if (devices.empty()) return "no devices\n";
    std::string table;
    char row[512];
    const char* const format = "%-8s %-24s %-32s %-22s %s\n";
    std::snprintf(row, sizeof row, format, "DEVICE", "NAME", "IDENTIFIER", "STATUS", "SERVICES");
    table += row;
    for (const ListedDevice& device : devices) {
        const std::string status =
            std::to_string(device.StatusFlags) + " " + StatusWord(device.StatusFlags);
        std::snprintf(row, sizeof row, format, DeviceIdText(device.DeviceId).c_str(),
                      PrintableText(device.Name).c_str(), PrintableText(device.Identifier).c_str(),
                      status.c_str(),
                      ServicesText(device.Services).c_str());
        table += row;
    }
    return table;
}

std::string DeviceListJson(const std::vector<ListedDevice>& devices) {
    nlohmann::json list = nlohmann::json::array();
    for (const ListedDevice& device : devices) {
        list.push_back({{"device", DeviceIdText(device.DeviceId)},
                        {"name", device.Name},
                        {"identifier", device.Identifier},
                        {"status", device.StatusFlags},
                        {"statusText", StatusWord(device.StatusFlags)},
                        {"services", device.Services}});
    }
    return JsonLine(list);
}

int RunList(IMediaMM* media, bool json) {
    CMonitorHost host(false, {});  // the reports are not shown; the list is
    HRESULT result = media->Initialize(&host);
    std::vector<ListedDevice> devices;
    if (FAILED(result)) {
        ReportStartFailure(result);
        media->Release();
        return ExitCodeFor(result);
    }
    // The first pass runs at once; configured devices follow after the 5000 ms settle delay
    // that a start with configurations arms. Ctrl-C meanwhile lists nothing: an empty list
    // would say "no devices".
    const bool interrupted = PauseUnlessInterrupted(7000);
    if (!interrupted) result = ReadDeviceList(media, devices);
    media->Uninitialize();
    media->Release();
    if (interrupted) return ExitInterrupted;
    if (FAILED(result)) {
        std::fprintf(stderr, "list failed: %s\n", ResultName(result).c_str());
        return ExitCodeFor(result);
    }
    const std::string text = json ? DeviceListJson(devices) + "\n" : DeviceTable(devices);
    std::fputs(text.c_str(), stdout);
    return ExitOk;
}
