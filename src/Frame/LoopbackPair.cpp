/*
 * Builds a connected socket pair on one thread. The order is fixed: OpenListener binds a port,
 * ConnectTo reads that port back and connects to it, and AcceptFrom matches the queued connection
 * against the sender's local address. Each new socket goes straight into a caller's holder, so a
 * throw at any step leaves it to be closed there.
 */
#include "Frame/LoopbackPair.h"

#include "Frame/Endpoint.h"
#include "Frame/SetupFailed.h"
#include "Frame/SocketOption.h"

namespace Halvrin::Network::Impl::LoopbackPair {
namespace {

constexpr int addressLength = sizeof(Sockets::sockaddr_in);

Sockets::SOCKET NewTcpSocket()
{
    return Sockets::WSASocketW(Sockets::AF_INET, Sockets::SOCK_STREAM, 0, nullptr, 0, Sockets::WSA_FLAG_OVERLAPPED);
}

Sockets::sockaddr* AsSockAddr(Sockets::sockaddr_in* address)
{
    return reinterpret_cast<Sockets::sockaddr*>(address);
}

// Ports and addresses are compared as stored, both in network byte order, so no conversion is
// needed. The record's padding bytes are left out, as they are not part of the address.
bool SameAddress(const Sockets::sockaddr_in& left, const Sockets::sockaddr_in& right)
{
    return left.sin_family == right.sin_family && left.sin_port == right.sin_port
        && left.sin_addr.s_addr == right.sin_addr.s_addr;
}

} // namespace

void OpenListener(SocketHolder& listener)
{
    listener.socket = NewTcpSocket();
    if (!listener.IsOpen())
        throw SetupFailed("Interrupter: the listening socket cannot be created");
    // Port 0 makes bind choose a free port, which ConnectTo must then read back.
    Endpoint loopback("127.0.0.1", 0, IP::Version::IPv4);
    if (!SetIntOption(listener.socket, Sockets::SOL_SOCKET, Sockets::SO_REUSEADDR, 1)
        || Sockets::bind(listener.socket, AsSockAddr(loopback.GetSockAddr()), addressLength) != 0
        || Sockets::listen(listener.socket, Sockets::SOMAXCONN) != 0)
        throw SetupFailed("Interrupter: the loopback listener cannot be set up");
}

void ConnectTo(const SocketHolder& listener, SocketHolder& sender)
{
    Endpoint listening;
    int length = addressLength;
    if (Sockets::getsockname(listener.socket, AsSockAddr(listening.GetSockAddr()), &length) != 0)
        throw SetupFailed("Interrupter: the listener's address cannot be read");
    sender.socket = NewTcpSocket();
    if (!sender.IsOpen())
        throw SetupFailed("Interrupter: the sending socket cannot be created");
    // The listener's backlog completes this connection, so the blocking connect returns before
    // accept has been called and no second thread is needed.
    if (Sockets::connect(sender.socket, AsSockAddr(listening.GetSockAddr()), addressLength) != 0)
        throw SetupFailed("Interrupter: the sending socket cannot connect");
}

// An accepted connection counts only when its far end is the sender; another
// process's connection that got in first is closed and the next one taken. The
// sender's own is already queued (its connect returned), so the loop ends unless
// the port is flooded.
void AcceptFrom(const SocketHolder& listener, const SocketHolder& sender, SocketHolder& receiver)
{
    // The loop bound is inclusive: after 64 strangers a 65th accept is still made for the sender.
    constexpr int strangersTolerated = 64;
    Endpoint senderLocal;
    int senderLength = addressLength;
    // The sender's local port is settled once it has connected, so this must come after ConnectTo.
    if (Sockets::getsockname(sender.socket, AsSockAddr(senderLocal.GetSockAddr()), &senderLength) != 0)
        throw SetupFailed("Interrupter: the sender's address cannot be read");
    for (int attempt = 0; attempt <= strangersTolerated; ++attempt) {
        receiver.socket = Sockets::accept(listener.socket, nullptr, nullptr);
        if (!receiver.IsOpen())
            throw SetupFailed("Interrupter: the connection cannot be accepted");
        Endpoint receiverRemote;
        int receiverLength = addressLength;
        if (Sockets::getpeername(receiver.socket, AsSockAddr(receiverRemote.GetSockAddr()), &receiverLength) == 0
            && SameAddress(*senderLocal.GetSockAddr(), *receiverRemote.GetSockAddr()))
            return;
        // Must close before the next accept overwrites the handle, or the stranger's socket would
        // leak. It also leaves the holder empty when the loop gives up.
        receiver.Close();
    }
    throw SetupFailed("Interrupter: the sender's connection did not arrive");
}

} // namespace Halvrin::Network::Impl::LoopbackPair
