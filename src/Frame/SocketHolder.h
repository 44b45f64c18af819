// A socket owned by one object, with the mode it is in. Every part that owns a socket
// keeps it in a holder; destroying the holder closes the socket, so an owner whose
// constructor throws half-way leaves no socket open.
#pragma once

#include "System/Imports.h"

namespace Halvrin::Network::Impl {

struct SocketHolder {
    // INVALID_SOCKET when the holder has none.
    Sockets::SOCKET socket = Sockets::INVALID_SOCKET;
    // True until the socket has been switched to non-blocking mode; whoever switches
    // the mode keeps it up to date.
    bool blocking = true;

    SocketHolder() noexcept = default;
    explicit SocketHolder(Sockets::SOCKET owned) noexcept
        : socket(owned)
    { }
    ~SocketHolder() { Close(); }
    SocketHolder(const SocketHolder&) = delete;
    SocketHolder& operator=(const SocketHolder&) = delete;

    bool IsOpen() const noexcept { return socket != Sockets::INVALID_SOCKET; }

    // Closes the socket if there is one; the holder is empty afterwards.
    void Close() noexcept;

    // Hands the socket over to a new owner without closing it; the holder is empty
    // afterwards.
    Sockets::SOCKET Release() noexcept;
};

} // namespace Halvrin::Network::Impl
