#include "Frame/Interrupter.h"

#include "Frame/Endpoint.h"
#include "Frame/LastError.h"
#include "Frame/SetupFailed.h"

namespace Halvrin::Network::Impl {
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

bool SetIntOption(Sockets::SOCKET socket, int level, int option, int value)
{
    return Sockets::setsockopt(socket, level, option, reinterpret_cast<const char*>(&value), sizeof(value)) == 0;
}

bool SameAddress(const Sockets::sockaddr_in& left, const Sockets::sockaddr_in& right)
{
    return left.sin_family == right.sin_family && left.sin_port == right.sin_port
        && left.sin_addr.s_addr == right.sin_addr.s_addr;
}

// A listener on 127.0.0.1 and a port that the system chooses.
void OpenLoopbackListener(SocketHolder& listener)
{
    listener.socket = NewTcpSocket();
    if (!listener.IsOpen())
        throw SetupFailed("Interrupter: the listening socket cannot be created");
    Endpoint loopback("127.0.0.1", 0, IP::Version::IPv4);
    if (!SetIntOption(listener.socket, Sockets::SOL_SOCKET, Sockets::SO_REUSEADDR, 1)
        || Sockets::bind(listener.socket, AsSockAddr(loopback.GetSockAddr()), addressLength) != 0
        || Sockets::listen(listener.socket, Sockets::SOMAXCONN) != 0)
        throw SetupFailed("Interrupter: the loopback listener cannot be set up");
}

// Connects the sender, still blocking, to the address the listener was given.
void ConnectSender(const SocketHolder& listener, SocketHolder& sender)
{
    Endpoint listening;
    int length = addressLength;
    if (Sockets::getsockname(listener.socket, AsSockAddr(listening.GetSockAddr()), &length) != 0)
        throw SetupFailed("Interrupter: the listener's address cannot be read");
    sender.socket = NewTcpSocket();
    if (!sender.IsOpen())
        throw SetupFailed("Interrupter: the sending socket cannot be created");
    if (Sockets::connect(sender.socket, AsSockAddr(listening.GetSockAddr()), addressLength) != 0)
        throw SetupFailed("Interrupter: the sending socket cannot connect");
}

// Accepts the sender's connection. Anyone can connect to a loopback port, so the
// accepted connection counts only when its far end is the sender.
void AcceptReceiver(const SocketHolder& listener, const SocketHolder& sender, SocketHolder& receiver)
{
    receiver.socket = Sockets::accept(listener.socket, nullptr, nullptr);
    if (!receiver.IsOpen())
        throw SetupFailed("Interrupter: the connection cannot be accepted");
    Endpoint senderLocal;
    Endpoint receiverRemote;
    int senderLength = addressLength;
    int receiverLength = addressLength;
    if (Sockets::getsockname(sender.socket, AsSockAddr(senderLocal.GetSockAddr()), &senderLength) != 0
        || Sockets::getpeername(receiver.socket, AsSockAddr(receiverRemote.GetSockAddr()), &receiverLength) != 0
        || !SameAddress(*senderLocal.GetSockAddr(), *receiverRemote.GetSockAddr()))
        throw SetupFailed("Interrupter: the accepted connection is not the sender's");
}

void SwitchToNonBlocking(SocketHolder& holder)
{
    Sockets::u_long nonBlocking = 1;
    if (Sockets::ioctlsocket(holder.socket, Sockets::FIONBIO, &nonBlocking) == 0)
        holder.blocking = false;
}

} // namespace

Interrupter::Interrupter()
{
    // The listener lives only while the pair is built; its holder closes it on every
    // way out, and the member holders close whatever was made if a later step throws.
    SocketHolder listener;
    OpenLoopbackListener(listener);
    ConnectSender(listener, sender_);
    AcceptReceiver(listener, sender_, receiver_);

    // Neither end may ever block Set or Reset, and a single byte must leave at once.
    // A socket that refuses these still works as an interrupter, so the results are
    // not looked at.
    SwitchToNonBlocking(receiver_);
    SwitchToNonBlocking(sender_);
    SetIntOption(receiver_.socket, Sockets::IPPROTO_TCP, Sockets::TCP_NODELAY, 1);
    SetIntOption(sender_.socket, Sockets::IPPROTO_TCP, Sockets::TCP_NODELAY, 1);

    listener.Close();
}

Interrupter::~Interrupter()
{
    sender_.Close();
    receiver_.Close();
}

bool Interrupter::Set()
{
    // When the pair's buffers are full the byte is not sent; the receiver is readable
    // then anyway, which is all a Set has to achieve.
    const char wakeUp = 0;
    Sockets::send(sender_.socket, &wakeUp, 1, 0);
    SetLastError(ErrorCode::Success);
    return true;
}

bool Interrupter::Reset(bool* wasSet)
{
    constexpr int chunk = 1024;
    char discarded[chunk];
    int received = Sockets::recv(receiver_.socket, discarded, chunk, 0);
    if (wasSet != nullptr)
        *wasSet = received > 0;
    // A full chunk means more may be waiting: many Sets since the last Reset.
    while (received == chunk)
        received = Sockets::recv(receiver_.socket, discarded, chunk, 0);
    SetLastError(ErrorCode::Success);
    return true;
}

Sockets::SOCKET Interrupter::GetSocket()
{
    SetLastError(ErrorCode::Success);
    return receiver_.socket;
}

} // namespace Halvrin::Network::Impl
