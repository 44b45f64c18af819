#include "TCP/BlockingConnect.h"

namespace Halvrin::Network::Impl::TCP {
namespace {

constexpr int addressLength = sizeof(Sockets::sockaddr_in);

void Report(int* outcome, ConnectOutcome::Type value)
{
    if (outcome != nullptr)
        *outcome = value;
}

int Connect(Sockets::SOCKET socket, const Sockets::sockaddr_in& address)
{
    return Sockets::connect(socket, reinterpret_cast<const Sockets::sockaddr*>(&address), addressLength);
}

// Switches the socket's mode; the holder's flag changes only when the switch worked.
void SwitchMode(SocketHolder& holder, bool blocking)
{
    Sockets::u_long nonBlocking = blocking ? 0 : 1;
    if (Sockets::ioctlsocket(holder.socket, Sockets::FIONBIO, &nonBlocking) == 0)
        holder.blocking = blocking;
}

// Whether a socket that the wait reported ready has really connected. A refused or
// unreachable attempt also makes the socket readable and writable here; only its
// pending error tells the two apart.
bool HasConnected(Sockets::SOCKET socket)
{
    int error = 0;
    int length = sizeof(error);
    if (Sockets::getsockopt(socket, Sockets::SOL_SOCKET, Sockets::SO_ERROR, reinterpret_cast<char*>(&error), &length)
        != 0)
        return false;
    return error == 0;
}

constexpr short readable = Sockets::POLLRDNORM | Sockets::POLLRDBAND;
constexpr short writable = Sockets::POLLWRNORM;
// Reported whatever was asked for: a failed attempt shows up as one of these too.
constexpr short failedOrHungUp = Sockets::POLLERR | Sockets::POLLHUP;

// One wait on the connecting socket and, if given, the interrupt socket, then the
// decision in a fixed order: the socket first, so that a connection that is complete
// wins over an interrupter that is set; then the interrupter; anything else failed.
ConnectOutcome::Type WaitForConnect(Sockets::SOCKET socket, Sockets::SOCKET interruptSocket, int timeout)
{
    Sockets::WSAPOLLFD entries[2] = {};
    entries[0].fd = socket;
    entries[0].events = readable | writable;
    Sockets::ULONG count = 1;
    const bool watchInterrupt = interruptSocket != Sockets::INVALID_SOCKET && interruptSocket != socket;
    if (watchInterrupt) {
        entries[1].fd = interruptSocket;
        entries[1].events = readable;
        count = 2;
    }

    // No limit of its own: wait as long as it takes.
    const int ready = Sockets::WSAPoll(entries, count, timeout == 0 ? -1 : timeout);
    if (ready == 0)
        return ConnectOutcome::TimedOut;

    // A failed wait is not told apart from readiness: the marks, which it leaves
    // cleared, decide.
    if ((entries[0].revents & (readable | writable | failedOrHungUp)) != 0)
        return HasConnected(socket) ? ConnectOutcome::Connected : ConnectOutcome::Error;
    if (watchInterrupt && (entries[1].revents & (readable | failedOrHungUp)) != 0)
        return ConnectOutcome::Interrupted;
    return ConnectOutcome::Error;
}

ConnectOutcome::Type ConnectWithoutBlocking(
    Sockets::SOCKET socket, const Sockets::sockaddr_in& address, Sockets::SOCKET interruptSocket, int timeout)
{
    if (Connect(socket, address) == 0)
        return ConnectOutcome::Connected;
    // A socket that could not be switched to non-blocking mode has connected or
    // failed for good by now; only a connect still in progress is waited for.
    if (Sockets::WSAGetLastError() != Sockets::WSAEWOULDBLOCK)
        return ConnectOutcome::Error;
    return WaitForConnect(socket, interruptSocket, timeout);
}

} // namespace

int BlockingConnect(int timeout, const Sockets::sockaddr_in& address, SocketHolder* socket,
    Sockets::SOCKET interruptSocket, int* outcome)
{
    if (socket == nullptr || !socket->IsOpen()) {
        Report(outcome, ConnectOutcome::Error);
        return Sockets::SOCKET_ERROR;
    }
    if (timeout < 0)
        timeout = 0;

    // Nothing to watch but the socket itself: the socket layer's own attempt decides,
    // in the mode the socket is in.
    if (timeout == 0 && interruptSocket == Sockets::INVALID_SOCKET) {
        const int result = Connect(socket->socket, address);
        Report(outcome, result == Sockets::SOCKET_ERROR ? ConnectOutcome::Error : ConnectOutcome::Connected);
        return result;
    }

    const bool wasBlocking = socket->blocking;
    SwitchMode(*socket, false);
    const ConnectOutcome::Type result = ConnectWithoutBlocking(socket->socket, address, interruptSocket, timeout);
    SwitchMode(*socket, wasBlocking);
    Report(outcome, result);
    return result == ConnectOutcome::Connected ? 0 : Sockets::SOCKET_ERROR;
}

} // namespace Halvrin::Network::Impl::TCP
