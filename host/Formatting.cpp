#include "host/Formatting.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "module/Results.h"
#include "platform/AnsiText.h"

namespace {

// The service numbers a stream can be opened on.
constexpr DWORD StreamServices[] = {0, 1, 2, 3, 4, 5, 128};

}  // namespace

std::string GuidText(const GUID& id) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1],
                  id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
    return text;
}

std::string NarrowText(const WCHAR* text) {
    return WideToNarrow(text);
}

std::string PrintableText(const std::string& text) {
    std::string shown;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string DeviceIdText(WORD deviceId) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(deviceId));
    return text;
}

std::string ResultName(HRESULT result) {
    struct Name {
        HRESULT Result;
        const char* Text;
    };
    static constexpr Name names[] = {
        {S_OK, "S_OK"},
        {E_NOINTERFACE, "E_NOINTERFACE"},
        {E_FAIL, "E_FAIL"},
        {MM_E_UNEXPECTED, "MM_E_UNEXPECTED"},
        {MM_E_INVALIDARG, "MM_E_INVALIDARG"},
        {MM_E_OUTOFMEMORY, "MM_E_OUTOFMEMORY"},
        {MM_E_ALREADY_INITIALIZED, "MM_E_ALREADY_INITIALIZED"},
        {MM_E_NOT_INITIALIZED, "MM_E_NOT_INITIALIZED"},
        {MM_E_START_FAILED, "MM_E_START_FAILED"},
        {MM_E_DEVICE_NOT_FOUND, "MM_E_DEVICE_NOT_FOUND"},
        {MM_E_OPEN_FAILED, "MM_E_OPEN_FAILED"},
        {MM_E_ALREADY_OPEN, "MM_E_ALREADY_OPEN"},
        {MM_E_NO_SERVICE, "MM_E_NO_SERVICE"},
        {MM_E_NOT_ADVISED, "MM_E_NOT_ADVISED"},
        {MM_E_ALREADY_ADVISED, "MM_E_ALREADY_ADVISED"},
        {MM_E_WRITE_FAILED, "MM_E_WRITE_FAILED"},
    };
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(result));
    for (const Name& name : names) {
        if (name.Result == result) return std::string(name.Text) + " (" + hex + ")";
    }
    return hex;
}

const char* StatusWord(DWORD status) {
    switch (status) {
        case 0:
            return "streams";
        case 1:
            return "hardware id";
        case 2:
            return "hardware id, no class";
        default:
            return "unknown";
    }
}

const char* StatusSentence(DWORD status) {
    switch (status) {
        case 0:
            return "driver interfaces: streams";
        case 1:
            return "hardware id, with a setup class: no streams";
        case 2:
            return "hardware id, no setup class: no streams";
        default:
            return "unknown";
    }
}

std::string DeviceEventName(const char* event) {
    std::string kind = std::string("Device") + event;
    kind[6] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[6])));
    return kind;
}

nlohmann::json DeviceJson(const MM_DEVICE_INFO& device) {
    return {{"device", DeviceIdText(device.DeviceId)},
            {"name", NarrowText(device.Name)},
            {"identifier", NarrowText(device.Identifier)},
            {"status", device.StatusFlags},
            {"statusText", StatusWord(device.StatusFlags)}};
}

std::string JsonLine(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string UtcTimestamp(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  when.time_since_epoch()).count() % 1000;
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(milliseconds));
    return text;
}

std::vector<DWORD> ServicesOf(IMediaMM* media, WORD deviceId) {
    std::vector<DWORD> accepted;
    for (DWORD service : StreamServices) {
        if (media->CheckService(deviceId, service) == S_OK) accepted.push_back(service);
    }
    return accepted;
}
