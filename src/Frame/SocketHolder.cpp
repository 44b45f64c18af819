/*
 * Both ways of emptying a holder leave INVALID_SOCKET behind, so a later Close, including the
 * destructor's, does nothing.
 */
#include "Frame/SocketHolder.h"

namespace Halvrin::Network::Impl {

void SocketHolder::Close() noexcept
{
    if (socket == Sockets::INVALID_SOCKET)
        return;
    Sockets::closesocket(socket);
    socket = Sockets::INVALID_SOCKET;
}

Sockets::SOCKET SocketHolder::Release() noexcept
{
    const Sockets::SOCKET released = socket;
    socket = Sockets::INVALID_SOCKET;
    return released;
}

} // namespace Halvrin::Network::Impl
