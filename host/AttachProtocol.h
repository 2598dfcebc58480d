// The attach protocol: how a tool reaches the module hosted by another process (`usbmm sim`,
// `usbmm daemon`) over a local TCP socket. The client sends one JSON object per line and
// reads one JSON object per line back:
//   {"request":"list"}      -> {"reply":"list","devices":[...]}  (as `usbmm list --json`)
//   {"request":"watch"}     -> {"reply":"watch"}, then one line per arrival, change and
//                              removal (as `usbmm monitor --json`), until either end closes
//   {"request":"connect","device":D,"service":N}
//                           -> {"reply":"connect","device":"0x3001","service":N,...}, then
//                              the connection carries the stream's bytes both ways, as a
//                              bridge connection does, until either end closes
// D names a listed device by its id ("0x3001" or 12289) or by a name that survives a re-plug:
// its identifier (the serial) or the name it reports. A request that cannot be served gets
// {"error":TEXT,"exit":CODE} (CODE: the commands' exit codes) and the connection stays open
// for the next request.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/ListCommand.h"
#include "host/Socket.h"

// The environment variable that names the endpoint when --connect is not given.
inline constexpr const char* AttachEnvironment = "USBMM_CONNECT";

struct AttachRequest {
    enum class Kind { List, Watch, Connect };
    Kind What = Kind::List;
    std::string Device;  // Connect: as the client named it
    unsigned Service = 0;
};

// One request line; false with `error` telling why it is not one.
bool ParseAttachRequest(const std::string& line, AttachRequest& request, std::string& error);
// The listed device that `wanted` names (id, identifier or name, in that order); 0 for none.
WORD ResolveDevice(const std::vector<ListedDevice>& devices, const std::string& wanted);
// An error reply, with its newline.
std::string AttachErrorLine(const std::string& text, int exit);
// "HOST:PORT", "[::1]:PORT" or ":PORT" (loopback); false with `error` for anything else.
bool ParseEndpoint(const std::string& text, std::string& host, unsigned short& port,
                   std::string& error);

// Lines from a socket, with what arrived after the last line kept for the caller (the first
// bytes of a carried stream). One thread at a time.
class CLineReader {
public:
    explicit CLineReader(CSocket& socket) : Socket(socket) {}
    // Blocks for the next line (without its newline); false once the peer closed or the
    // connection failed, or a line grew past `limit` bytes.
    bool Next(std::string& line, std::size_t limit = 64 * 1024);
    // The bytes read past the last line, handed over once.
    std::string TakeRest();

private:
    CSocket& Socket;
    std::string Buffer;
};
