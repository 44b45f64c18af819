// The loopback address of a port, and the local port of a socket, for tests that use
// the socket layer directly.
#pragma once

#include "Platform/Sockets.h"

namespace Halvrin::Testing {

// 127.0.0.1 and `port` (in host byte order).
inline Platform::Sockets::sockaddr_in LoopbackAddress(unsigned short port)
{
    namespace Sockets = Platform::Sockets;
    Sockets::sockaddr_in address {};
    address.sin_family = Sockets::AF_INET;
    address.sin_port = Sockets::htons(port);
    address.sin_addr.s_addr = Sockets::htonl(Sockets::INADDR_LOOPBACK);
    return address;
}

// The port `socket` is bound to; 0 when it has none or cannot be read.
inline unsigned short LocalPort(Platform::Sockets::SOCKET socket)
{
    namespace Sockets = Platform::Sockets;
    Sockets::sockaddr_in address {};
    int length = sizeof(address);
    if (Sockets::getsockname(socket, reinterpret_cast<Sockets::sockaddr*>(&address), &length) != 0)
        return 0;
    return Sockets::ntohs(address.sin_port);
}

} // namespace Halvrin::Testing
