#include "snapshot/ExpectedReports.h"

#include <map>
#include <memory>
#include <set>
#include <string>

#include "devices/DeviceDescription.h"
#include "devices/HardwareIds.h"
#include "devices/InterfaceProbe.h"
#include "devices/PhoneInstance.h"
#include "module/WideText.h"
#include "platform/PhoneDriver.h"

namespace snapshot {
namespace {

std::basic_string<WCHAR> Utf16(const std::vector<BYTE>& bytes) {
    std::basic_string<WCHAR> text;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        text.push_back(static_cast<WCHAR>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return text;
}

bool Completed(const std::optional<RequestAnswer>& answer) {
    return answer && answer->What == RequestAnswer::Outcome::Completed;
}

ConfigurationList ConfigurationsOf(const Snapshot& recorded) {
    ConfigurationList list;
    for (const Configuration& entry : recorded.Configurations) {
        auto configuration = std::make_unique<USB_CONFIGURATION>();
        configuration->VendorID = entry.VendorID.value_or(0);
        configuration->ProdIDMin = entry.ProdIDMin.value_or(0);
        configuration->ProdIDMax = entry.ProdIDMax.value_or(0);
        if (entry.ProdIDString) {
            configuration->ProdIDString.reset(NarrowToBstr(entry.ProdIDString->c_str()));
        }
        list.push_back(std::move(configuration));
    }
    return list;
}

}  // namespace

std::size_t ExpectedReports(const Snapshot& recorded) {
    // The primary OBEX interface of each phone, filed as the module files it.
    std::map<std::string, DEVICE_DESCRIPTION> phones;
    std::map<std::string, const PhoneInterface*> byPath;
    for (const PhoneInterface& entry : recorded.Interfaces) {
        DEVICE_DESCRIPTION& phone = phones[entry.Parent];
        if (entry.InterfaceClass != GUID_PHONE_INTERFACE ||
            entry.Open != PhoneInterface::Access::Opened) {
            continue;
        }
        byPath[entry.Path] = &entry;
        if (!Completed(entry.ServiceName)) continue;
        const std::basic_string<WCHAR> name = Utf16(entry.ServiceName->Bytes);
        if (!name.empty()) {
            FileByServiceName(name.c_str(), entry.Path, phone);
        } else if (Completed(entry.InterfaceFlag) && phone.ObexPath.empty()) {
            for (BYTE b : entry.InterfaceFlag->Bytes) {
                if (b != 0) phone.ObexPath = entry.Path;
            }
        }
    }
    std::size_t reports = 0;
    std::set<std::string> listedParents;
    for (const auto& [parent, phone] : phones) {
        const auto obex = byPath.find(phone.ObexPath);
        if (obex == byPath.end()) continue;
        const std::optional<RequestAnswer>& name = obex->second->DeviceInfo;
        if (name && name->What == RequestAnswer::Outcome::Failed) continue;
        ++reports;
        if (!parent.empty()) listedParents.insert(UpperCased("USB\\" + parent));
    }
    const ConfigurationList configurations = ConfigurationsOf(recorded);
    for (const DeviceNode& node : recorded.Nodes) {
        if (node.HardwareIds.empty() || !node.Location || node.Location->empty()) continue;
        if (listedParents.count(UpperCased(node.InstanceId)) != 0) continue;
        if (MatchConfiguration(configurations, ReadHardwareId(node.HardwareIds.front())) !=
            nullptr) {
            ++reports;
        }
    }
    return reports;
}

}  // namespace snapshot
