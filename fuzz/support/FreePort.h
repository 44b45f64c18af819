// A loopback port where nothing listens, for the steps that need one before anything
// is bound: a connect that is refused, datagrams nobody receives, a datagram link on a
// fixed port. Found by a probe bound on port 0, read back and closed; servers start on
// port 0 themselves and read their port back.
#pragma once

#include "Platform/Sockets.h"

namespace Halvrin::Fuzzing {

inline unsigned short FreeLoopbackPort()
{
    namespace Sockets = Platform::Sockets;
    const Sockets::SOCKET probe = Sockets::WSASocketW(Sockets::AF_INET, Sockets::SOCK_STREAM, 0, nullptr, 0, 0);
    if (probe == Sockets::INVALID_SOCKET)
        return 0;
    Sockets::sockaddr_in address {};
    address.sin_family = Sockets::AF_INET;
    address.sin_addr.s_addr = static_cast<unsigned int>(Sockets::inet_addr("127.0.0.1"));
    int length = sizeof(address);
    unsigned short port = 0;
    if (Sockets::bind(probe, reinterpret_cast<Sockets::sockaddr*>(&address), sizeof(address)) == 0
        && Sockets::getsockname(probe, reinterpret_cast<Sockets::sockaddr*>(&address), &length) == 0)
        port = Sockets::ntohs(address.sin_port);
    Sockets::closesocket(probe);
    return port;
}

} // namespace Halvrin::Fuzzing
