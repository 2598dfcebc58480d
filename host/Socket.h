// TCP for the bridge: Winsock on Windows, BSD sockets elsewhere. No
// platform type leaves Socket.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

// Keeps the platform's socket library started (WSAStartup) for its lifetime. Host's main
// thread, before any socket is made.
class CSocketLibrary {
public:
    CSocketLibrary();
    ~CSocketLibrary();
    CSocketLibrary(const CSocketLibrary&) = delete;
    CSocketLibrary& operator=(const CSocketLibrary&) = delete;
    bool Ready() const { return Started; }

private:
    bool Started = false;
};

// The owner of one socket; closes it when it goes. Receive and Send may run on two threads
// at once, and Shutdown on any thread while they block.
class CSocket {
public:
    using Native = std::uintptr_t;
    static const Native Invalid;

    CSocket() = default;
    explicit CSocket(Native socket) : Handle(socket) {}
    ~CSocket();
    CSocket(CSocket&& other) noexcept;
    CSocket& operator=(CSocket&& other) noexcept;
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    bool Valid() const { return Handle != Invalid; }
    Native Get() const { return Handle; }
    // Blocks until bytes arrive: their count; 0 once the peer ended its sending in order (or
    // this end was shut down); -1 when the connection failed or was reset.
    long Receive(void* buffer, std::size_t size);
    // Blocks until every byte is written; false once the peer has gone.
    bool SendAll(const void* bytes, std::size_t size);
    // Without waiting: writes what the socket takes now, the count (0 when it takes nothing
    // now, and always 0 on Windows); -1 when the peer has gone.
    long SendNow(const void* bytes, std::size_t size);
    // Ends this end's sending in order: the peer reads the end, and may still send.
    void ShutdownSend();
    // Ends both directions: the peer sees the close and a blocked Receive returns 0.
    void Shutdown();
    // As Shutdown, but the peer sees its connection reset, not ended in order, once the
    // socket is closed: for a connection whose far end was lost.
    void Abort();
    // Without waiting: the peer has ended its sending (and every byte before the end was
    // read).
    bool PeerEnded() const;
    // Sends each write at once, without waiting to gather small ones (TCP_NODELAY).
    void SendAtOnce();
    // Gives the socket up without closing it.
    Native Release() { return std::exchange(Handle, Invalid); }

private:
    Native Handle = Invalid;
};

// A listening socket on one local address.
class CListener {
public:
    enum class Outcome {
        Listening,
        BadAddress,  // not an IPv4 or IPv6 address
        PortInUse,
        Refused,     // the system will not listen there (not an address of this machine, ...)
        Failed,
    };
    CListener() = default;
    ~CListener();
    CListener(const CListener&) = delete;
    CListener& operator=(const CListener&) = delete;

    // Host's thread, once. Binds `address` ("127.0.0.1", "::1", "[::1]"; "::" takes IPv4
    // connections too) and `port` (0: the system picks one) and listens; `error` tells why
    // not, with the system's words.
    Outcome Listen(const std::string& address, unsigned short port, std::string& error);
    Outcome Listen(unsigned short port, std::string& error) { return Listen("127.0.0.1", port, error); }
    // Without binding: whether `address` can be listened on as far as its form tells, with
    // the outcome Listen would give if not: BadAddress for what is not an address, Refused
    // for an IPv6 link-local address without its interface (fe80::1%eth0).
    static bool Check(const std::string& address, Outcome& outcome, std::string& error);
    // The port bound; 0 before Listen succeeded.
    unsigned short Port() const { return BoundPort; }
    // "127.0.0.1:6500" or "[::1]:6500".
    std::string Endpoint() const;
    // Blocks until a connection comes (TCP_NODELAY set on it); an invalid socket once Wake
    // was called or accepting failed. One thread at a time.
    CSocket Accept();
    // Any thread: ends a blocked Accept, and every later one, at once.
    void Wake();

private:
    std::atomic<CSocket::Native> Handle{CSocket::Invalid};
    std::atomic<bool> Woken{false};
    std::string Address;
    unsigned short BoundPort = 0;
};

// A client connection to `address`:`port` (for tests and the demo); invalid on failure.
CSocket ConnectTo(const std::string& address, unsigned short port);
inline CSocket ConnectLoopback(unsigned short port) {
    return ConnectTo("127.0.0.1", port);
}
