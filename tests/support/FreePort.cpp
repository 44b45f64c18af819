/*
 * Binds a probe socket to port 0 and reads back the port the system chose; nothing reserves it
 * once the probe is closed, so another process may take it.
 */
#include "FreePort.h"

#include "Platform/Sockets.h"

namespace Halvrin::Testing {

namespace Sockets = ::Halvrin::Platform::Sockets;

unsigned short FreeLoopbackPort(bool datagram)
{
    const Sockets::SOCKET probe = Sockets::WSASocketW(
        Sockets::AF_INET, datagram ? Sockets::SOCK_DGRAM : Sockets::SOCK_STREAM, 0, nullptr, 0, 0);
    if (probe == Sockets::INVALID_SOCKET)
        return 0;
    Sockets::sockaddr_in address {};
    address.sin_family = Sockets::AF_INET;
    address.sin_addr.s_addr = Sockets::htonl(Sockets::INADDR_LOOPBACK);
    int length = sizeof(address);
    unsigned short port = 0;
    // getsockname overwrites the address, whose port was 0 until then; if either call fails, port
    // stays 0.
    if (Sockets::bind(probe, reinterpret_cast<const Sockets::sockaddr*>(&address), sizeof(address)) == 0
        && Sockets::getsockname(probe, reinterpret_cast<Sockets::sockaddr*>(&address), &length) == 0)
        port = Sockets::ntohs(address.sin_port);
    Sockets::closesocket(probe);
    return port;
}

} // namespace Halvrin::Testing
