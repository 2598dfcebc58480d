#include "host/Socket.h"

#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
using NativeSocket = SOCKET;
constexpr int SendFlags = 0;
constexpr int ShutdownBoth = SD_BOTH;
constexpr int ShutdownSending = SD_SEND;
bool AddressInUse() {
    return WSAGetLastError() == WSAEADDRINUSE;
}
bool AddressRefused() {
    const int error = WSAGetLastError();
    return error == WSAEADDRNOTAVAIL || error == WSAEACCES;
}

std::string LastSocketError() {
    return "Winsock error " + std::to_string(WSAGetLastError());
}
void CloseNative(NativeSocket socket) {
    closesocket(socket);
}
#else
using NativeSocket = int;
// A peer that has gone must not end the process with SIGPIPE.
constexpr int SendFlags = MSG_NOSIGNAL;
constexpr int ShutdownBoth = SHUT_RDWR;
constexpr int ShutdownSending = SHUT_WR;
bool AddressInUse() {
    return errno == EADDRINUSE;
}
bool AddressRefused() {
    return errno == EADDRNOTAVAIL || errno == EACCES;
}
std::string LastSocketError() {
    return std::strerror(errno);
}
void CloseNative(NativeSocket socket) {
    close(socket);
}
#endif

NativeSocket ToNative(CSocket::Native socket) {
    return static_cast<NativeSocket>(socket);
}

// The numeric address `text` (an IPv6 one may stand in brackets) with `port`; null when it
// is not one. `passive`: for binding.
struct Resolved {
    addrinfo* List = nullptr;
    ~Resolved() {
        if (List != nullptr) freeaddrinfo(List);
    }
};

bool Resolve(std::string text, unsigned short port, bool passive, Resolved& resolved) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    return !text.empty() &&
           getaddrinfo(text.c_str(), std::to_string(port).c_str(), &hints, &resolved.List) == 0 &&
           resolved.List != nullptr;
}

std::string Bare(const std::string& text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

}  // namespace

#ifdef _WIN32
const CSocket::Native CSocket::Invalid = static_cast<CSocket::Native>(INVALID_SOCKET);
#else
const CSocket::Native CSocket::Invalid = static_cast<CSocket::Native>(-1);
#endif

CSocketLibrary::CSocketLibrary() {
#ifdef _WIN32
    WSADATA data;
    Started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
#else
    Started = true;
#endif
}

CSocketLibrary::~CSocketLibrary() {
#ifdef _WIN32
    if (Started) WSACleanup();
#endif
}

CSocket::~CSocket() {
    if (Valid()) CloseNative(ToNative(Handle));
}

CSocket::CSocket(CSocket&& other) noexcept : Handle(std::exchange(other.Handle, Invalid)) {}

CSocket& CSocket::operator=(CSocket&& other) noexcept {
    if (this != &other) {
        if (Valid()) CloseNative(ToNative(Handle));
        Handle = std::exchange(other.Handle, Invalid);
    }
    return *this;
}

long CSocket::Receive(void* buffer, std::size_t size) {
    const int limit = size > 0x10000 ? 0x10000 : static_cast<int>(size);
    const auto received = recv(ToNative(Handle), static_cast<char*>(buffer), limit, 0);
    if (received < 0) return -1;
    return static_cast<long>(received);
}

bool CSocket::SendAll(const void* bytes, std::size_t size) {
    const char* next = static_cast<const char*>(bytes);
    while (size > 0) {
        const int chunk = size > 0x10000 ? 0x10000 : static_cast<int>(size);
        const auto sent = send(ToNative(Handle), next, chunk, SendFlags);
        if (sent <= 0) return false;
        next += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

long CSocket::SendNow(const void* bytes, std::size_t size) {
#ifdef _WIN32
    // Winsock has no per-call flag for a send that does not wait.
    (void)bytes;
    (void)size;
    return 0;
#else
    if (size == 0) return 0;
    const auto sent = send(ToNative(Handle), bytes, size, SendFlags | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<long>(sent);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
#endif
}

void CSocket::ShutdownSend() {
    if (Valid()) shutdown(ToNative(Handle), ShutdownSending);
}

bool CSocket::PeerEnded() const {
    if (!Valid()) return false;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(ToNative(Handle), &readable);
    timeval now{0, 0};
    // The first argument is ignored by Winsock.
    if (select(static_cast<int>(ToNative(Handle)) + 1, &readable, nullptr, nullptr, &now) != 1) {
        return false;
    }
    char byte;
    return recv(ToNative(Handle), &byte, 1, MSG_PEEK) == 0;
}

void CSocket::SendAtOnce() {
    if (!Valid()) return;
    const int on = 1;
    setsockopt(ToNative(Handle), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
               sizeof on);
}

void CSocket::Shutdown() {
    if (Valid()) shutdown(ToNative(Handle), ShutdownBoth);
}

void CSocket::Abort() {
    if (!Valid()) return;
    linger reset{};
    reset.l_onoff = 1;
    reset.l_linger = 0;
    setsockopt(ToNative(Handle), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
               sizeof reset);
#ifdef _WIN32
    shutdown(ToNative(Handle), SD_BOTH);
#else
    // Wakes a blocked Receive without the orderly end that SHUT_WR would send.
    shutdown(ToNative(Handle), SHUT_RD);
#endif
}

CListener::~CListener() {
    const CSocket::Native handle = Handle.exchange(CSocket::Invalid);
    if (handle != CSocket::Invalid) CloseNative(ToNative(handle));
}

bool CListener::Check(const std::string& address, Outcome& outcome, std::string& error) {
    Resolved resolved;
    if (!Resolve(address, 0, true, resolved)) {
        error = "\"" + address + "\" is not an IPv4 or IPv6 address";
        outcome = Outcome::BadAddress;
        return false;
    }
    const addrinfo& entry = *resolved.List;
    if (entry.ai_family == AF_INET6) {
        const sockaddr_in6& v6 = *reinterpret_cast<const sockaddr_in6*>(entry.ai_addr);
        if (IN6_IS_ADDR_LINKLOCAL(&v6.sin6_addr) && v6.sin6_scope_id == 0) {
            error = "the link-local address " + Bare(address) +
                    " needs the interface it is on, e.g. " + Bare(address) + "%eth0";
            outcome = Outcome::Refused;
            return false;
        }
    }
    return true;
}

CListener::Outcome CListener::Listen(const std::string& address, unsigned short port,
                                     std::string& error) {
    Outcome refused = Outcome::Failed;
    if (!Check(address, refused, error)) return refused;
    Resolved resolved;
    if (!Resolve(address, port, true, resolved)) {
        error = "\"" + address + "\" is not an IPv4 or IPv6 address";
        return Outcome::BadAddress;
    }
    const addrinfo& entry = *resolved.List;
    const bool v6 = entry.ai_family == AF_INET6;
    const std::string shown = v6 ? "[" + Bare(address) + "]" : address;
    CSocket listening(static_cast<CSocket::Native>(socket(entry.ai_family, SOCK_STREAM, IPPROTO_TCP)));
    if (!listening.Valid()) {
        error = "socket: " + LastSocketError();
        return Outcome::Failed;
    }
#ifndef _WIN32
    // A bridge started again at once may take its port back from connections closing.
    const int reuse = 1;
    setsockopt(ToNative(listening.Get()), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
#endif
    if (v6) {
        // "::" serves IPv4 clients too; a given IPv6 address only itself.
        const sockaddr_in6& any = *reinterpret_cast<const sockaddr_in6*>(entry.ai_addr);
        const int only = IN6_IS_ADDR_UNSPECIFIED(&any.sin6_addr) ? 0 : 1;
        setsockopt(ToNative(listening.Get()), IPPROTO_IPV6, IPV6_V6ONLY,
                   reinterpret_cast<const char*>(&only), sizeof only);
    }
    if (bind(ToNative(listening.Get()), entry.ai_addr, static_cast<int>(entry.ai_addrlen)) != 0) {
        const bool inUse = AddressInUse();
        const bool refused = AddressRefused();
        error = "bind " + shown + ":" + std::to_string(port) + ": " + LastSocketError();
        return inUse ? Outcome::PortInUse : refused ? Outcome::Refused : Outcome::Failed;
    }
    if (listen(ToNative(listening.Get()), 8) != 0) {
        error = "listen: " + LastSocketError();
        return Outcome::Failed;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (getsockname(ToNative(listening.Get()), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        error = "getsockname: " + LastSocketError();
        return Outcome::Failed;
    }
    BoundPort = ntohs(v6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                         : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    Address = shown;
    CSocket taken = std::move(listening);
    Handle = taken.Get();
    (void)taken.Release();
    return Outcome::Listening;
}

std::string CListener::Endpoint() const {
    return Address + ":" + std::to_string(BoundPort);
}

CSocket CListener::Accept() {
    const CSocket::Native handle = Handle.load();
    if (handle == CSocket::Invalid || Woken) return CSocket();
    CSocket accepted(static_cast<CSocket::Native>(accept(ToNative(handle), nullptr, nullptr)));
    if (Woken) return CSocket();
    accepted.SendAtOnce();
    return accepted;
}

void CListener::Wake() {
    Woken = true;
#ifdef _WIN32
    // Closing the socket ends a blocked accept.
    const CSocket::Native handle = Handle.exchange(CSocket::Invalid);
    if (handle != CSocket::Invalid) CloseNative(ToNative(handle));
#else
    // Shutting a listening socket down ends a blocked accept; it is closed with the listener.
    const CSocket::Native handle = Handle.load();
    if (handle != CSocket::Invalid) shutdown(ToNative(handle), SHUT_RDWR);
#endif
}

CSocket ConnectTo(const std::string& address, unsigned short port) {
    Resolved resolved;
    if (!Resolve(address, port, false, resolved)) return CSocket();
    const addrinfo& entry = *resolved.List;
    CSocket client(static_cast<CSocket::Native>(socket(entry.ai_family, SOCK_STREAM, IPPROTO_TCP)));
    if (!client.Valid()) return client;
    if (connect(ToNative(client.Get()), entry.ai_addr, static_cast<int>(entry.ai_addrlen)) != 0) {
        return CSocket();
    }
    return client;
}
