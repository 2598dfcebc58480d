#include "host/AttachProtocol.h"

#include <cstdlib>

#include "host/ExitCodes.h"

namespace {

// "0x3001" or "12289" as a device id; 0 when the text is no number of one.
WORD DeviceNumber(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEFxX") != std::string::npos) {
        return 0;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    return *end == '\0' && value <= 0xFFFF ? static_cast<WORD>(value) : 0;
}

}  // namespace

bool ParseAttachRequest(const std::string& line, AttachRequest& request, std::string& error) {
    const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_object() || !value.contains("request") || !value["request"].is_string()) {
        error = "not a request: one JSON object with \"request\" per line";
        return false;
    }
    const std::string what = value["request"];
    if (what == "list") {
        request.What = AttachRequest::Kind::List;
        return true;
    }
    if (what == "watch") {
        request.What = AttachRequest::Kind::Watch;
        return true;
    }
    if (what != "connect") {
        error = "unknown request \"" + what + "\" (list, watch, connect)";
        return false;
    }
    request.What = AttachRequest::Kind::Connect;
    const auto device = value.find("device");
    if (device != value.end() && device->is_string()) {
        request.Device = *device;
    } else if (device != value.end() && device->is_number_unsigned()) {
        request.Device = std::to_string(device->get<unsigned long long>());
    } else {
        error = "connect needs \"device\": an id such as \"0x3001\", an identifier or a name";
        return false;
    }
    const auto service = value.find("service");
    if (service == value.end() || !service->is_number_unsigned()) {
        error = "connect needs \"service\": 0 to 5 or 128";
        return false;
    }
    const unsigned long long number = *service;
    if (number > 5 && number != 128) {
        error = "connect: the service must be 0 to 5 or 128";
        return false;
    }
    request.Service = static_cast<unsigned>(number);
    return true;
}

WORD ResolveDevice(const std::vector<ListedDevice>& devices, const std::string& wanted) {
    if (const WORD id = DeviceNumber(wanted); id != 0) {
        for (const ListedDevice& device : devices) {
            if (device.DeviceId == id) return id;
        }
    }
    for (const ListedDevice& device : devices) {
        if (!device.Identifier.empty() && device.Identifier == wanted) return device.DeviceId;
    }
    for (const ListedDevice& device : devices) {
        if (!device.Name.empty() && device.Name == wanted) return device.DeviceId;
    }
    return 0;
}

std::string AttachErrorLine(const std::string& text, int exit) {
    return JsonLine({{"error", text}, {"exit", exit}}) + "\n";
}

bool ParseEndpoint(const std::string& text, std::string& host, unsigned short& port,
                   std::string& error) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        error = "not HOST:PORT: " + text;
        return false;
    }
    host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) host = "127.0.0.1";
    const std::string digits = text.substr(colon + 1);
    char* end = nullptr;
    const unsigned long value = std::strtoul(digits.c_str(), &end, 10);
    if (digits.empty() || *end != '\0' || value == 0 || value > 65535) {
        error = "not a port from 1 to 65535 in " + text;
        return false;
    }
    port = static_cast<unsigned short>(value);
    return true;
}

bool CLineReader::Next(std::string& line, std::size_t limit) {
    for (;;) {
        const std::size_t end = Buffer.find('\n');
        if (end != std::string::npos) {
            line = Buffer.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            Buffer.erase(0, end + 1);
            return true;
        }
        if (Buffer.size() > limit) return false;
        char chunk[4096];
        const long got = Socket.Receive(chunk, sizeof chunk);
        if (got <= 0) return false;
        Buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

std::string CLineReader::TakeRest() {
    std::string rest;
    rest.swap(Buffer);
    return rest;
}
