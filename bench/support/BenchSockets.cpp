#include "BenchSockets.h"

namespace BenchSockets {

namespace {

sockaddr_in LoopbackAddress(unsigned short port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

Socket OpenBound(SocketKind kind, const sockaddr_in& address, bool reusePort)
{
    const Socket socket = OpenSocket(kind, true);
    if (socket == NoSocket)
        return NoSocket;
    if ((reusePort && !SetReusePort(socket)) || !BindSocket(socket, address)) {
        const int error = LastSocketError();
        CloseSocket(socket);
        SetSocketError(error);
        return NoSocket;
    }
    return socket;
}

} // namespace

bool MakeAddress(const std::string& address, unsigned short port, sockaddr_in& out)
{
    // `out` is overwritten even when the text turns out to be invalid.
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    return inet_pton(AF_INET, address.c_str(), &out.sin_addr) == 1;
}

Socket OpenTcpListener(unsigned short port, bool reusePort)
{
    const Socket socket = OpenBound(SocketKind::Stream, LoopbackAddress(port), reusePort);
    if (socket != NoSocket && !ListenOn(socket, 4096)) {
        const int error = LastSocketError();
        CloseSocket(socket);
        SetSocketError(error);
        return NoSocket;
    }
    return socket;
}

Socket OpenUdpSocket(unsigned short port, bool reusePort)
{
    const Socket socket = OpenBound(SocketKind::Datagram, LoopbackAddress(port), reusePort);
    if (socket != NoSocket) {
        SetReceiveBuffer(socket, 4 << 20);
        SetSendBuffer(socket, 4 << 20);
    }
    return socket;
}

unsigned short LocalPort(Socket socket)
{
    sockaddr_in address {};
    if (!LocalAddress(socket, address))
        return 0;
    return ntohs(address.sin_port);
}

void SetNoDelay(Socket socket)
{
    SetNoDelayOption(socket);
}

unsigned short FindFreePort(const std::string& address, PortUse use)
{
    sockaddr_in local {};
    if (!MakeAddress(address, 0, local))
        return 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
        const Socket first = OpenBound(use == PortUse::Udp ? SocketKind::Datagram : SocketKind::Stream, local, false);
        if (first == NoSocket)
            return 0;
        const unsigned short port = LocalPort(first);
        if (use != PortUse::Both) {
            CloseSocket(first);
            return port;
        }
        // The TCP port must be free for UDP too: try it, and another one if not.
        sockaddr_in same = local;
        same.sin_port = htons(port);
        const Socket second = OpenBound(SocketKind::Datagram, same, false);
        CloseSocket(first);
        if (second != NoSocket) {
            CloseSocket(second);
            return port;
        }
    }
    return 0;
}

unsigned short StartOnFreePort(
    const std::string& address, PortUse use, const std::function<bool(unsigned short port)>& start, int attempts)
{
    // A failed probe uses up an attempt just as a refused start does; with `attempts` at 0 or
    // less, `start` is never called.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const unsigned short port = FindFreePort(address, use);
        if (port != 0 && start(port))
            return port;
    }
    return 0;
}

} // namespace BenchSockets
