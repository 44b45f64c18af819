#include "Frame/Interrupter.h"

#include "Frame/LastError.h"
#include "Frame/LoopbackPair.h"
#include "Frame/SetupFailed.h"
#include "Frame/SocketOption.h"

namespace Halvrin::Network::Impl {
namespace {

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
    LoopbackPair::OpenListener(listener);
    LoopbackPair::ConnectTo(listener, sender_);
    LoopbackPair::AcceptFrom(listener, sender_, receiver_);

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
