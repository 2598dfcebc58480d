#include "devices/PhoneInterface.h"

#include <cstddef>

#include "devices/InstanceId.h"
#include "devices/PhoneInstance.h"
#include "module/Owners.h"

namespace {

constexpr std::size_t PathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
constexpr DWORD InstanceIdSize = 255;  // at most 254 characters are read

// The path and node id of one interface, read with a buffer of the size SetupAPI asks for;
// false when either cannot be read.
bool ReadInterface(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& interfaceData,
                   PHONE_INTERFACE& record) {
    DWORD required = 0;
    if (!SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, nullptr, 0, &required, nullptr) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return false;
    }
    if (required <= PathOffset) return false;
    UniqueTaskMemory buffer(CoTaskMemAlloc(required));
    if (!buffer) return false;
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.get());
    detail->DevicePath[0] = '\0';
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA node{};
    node.cbSize = sizeof(node);
    if (!SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, detail, required, nullptr,
                                          &node)) {
        return false;
    }
    const char* text = detail->DevicePath;
    std::size_t length = 0;
    while (length < required - PathOffset && text[length] != '\0') ++length;
    record.Path.assign(text, length);
    char id[InstanceIdSize] = {};
    if (!SetupDiGetDeviceInstanceIdA(set, &node, id, InstanceIdSize, nullptr)) return false;
    id[InstanceIdSize - 1] = '\0';
    record.InstanceId = id;
    return true;
}

}  // namespace

bool ReadPhoneInterfaces(const GUID& interfaceClass, std::vector<PHONE_INTERFACE>& interfaces) {
    const UniqueDevInfo set(SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr,
                                                 DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set) return false;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA interfaceData{};
        interfaceData.cbSize = sizeof(interfaceData);
        if (!SetupDiEnumDeviceInterfaces(set.get(), nullptr, &interfaceClass, index,
                                         &interfaceData)) {
            break;
        }
        PHONE_INTERFACE record;
        if (!ReadInterface(set.get(), interfaceData, record)) continue;
        DEVICE_DESCRIPTION description;
        (void)ParseInstanceId(record.InstanceId.c_str(), description, false);
        record.Key = std::move(description.Key);
        record.Instance = PhoneInstanceOf(record.InstanceId.c_str());
        record.Class = &interfaceClass;
        interfaces.push_back(std::move(record));
    }
    return true;
}
