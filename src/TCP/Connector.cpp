#include "TCP/Connector.h"

#include "Async/DispatchCompletion.h"
#include "Frame/Endpoint.h"
#include "Frame/LastError.h"
#include "TCP/AsyncResultConnect.h"
#include "TCP/BlockingConnect.h"
#include "TCP/LinkHandle.h"

namespace Halvrin::Network::Impl::TCP {
namespace {

Sockets::SOCKET NewConnectingSocket()
{
    return Sockets::WSASocketW(Sockets::AF_INET, Sockets::SOCK_STREAM, 0, nullptr, 0, Sockets::WSA_FLAG_OVERLAPPED);
}

ErrorCode::Type CodeFor(int outcome)
{
    switch (outcome) {
    case ConnectOutcome::TimedOut:
        return ErrorCode::TimedOut;
    case ConnectOutcome::Interrupted:
        return ErrorCode::Interrupted;
    default:
        return ErrorCode::ConnectFailed;
    }
}

} // namespace

Connector::Connector(ThreadPool::_Handle* pool, IFilterChain* filterChain)
    : LinkOwnerBase(AsHandle<Network::Connector::_Handle>(this), pool, filterChain, HandleLinkOpenedEx)
{ }

Connector::~Connector()
{
    // Every key is a socket on its way to becoming a link or a link not yet notified
    // of its close.
    CloseLinksAndWait();
}

bool Connector::Connect(const char* host, unsigned short port, int timeout, IInterrupter* interrupter)
{
    return ConnectSocket(host, port, timeout, interrupter, false, nullptr);
}

bool Connector::Connect(const char* host, unsigned short port, int timeout)
{
    return Connect(host, port, timeout, nullptr);
}

bool Connector::ConnectEx(const char* host, unsigned short port, int timeout, IInterrupter* interrupter, void* context)
{
    return ConnectSocket(host, port, timeout, interrupter, true, context);
}

bool Connector::ConnectEx(const char* host, unsigned short port, int timeout, void* context)
{
    return ConnectEx(host, port, timeout, nullptr, context);
}

bool Connector::ConnectSocket(
    const char* host, unsigned short port, int timeout, IInterrupter* interrupter, bool extended, void* context)
{
    const bool opensCallbackSet = extended ? onConnectedEx_.IsSet() : onOpened_.IsSet();
    if (!opensCallbackSet || !onReceived_.IsSet() || !onClosed_.IsSet()) {
        SetLastError(ErrorCode::NotReady);
        return false;
    }

    // The holder closes the socket on every way out that does not hand it to the pool.
    SocketHolder socket(NewConnectingSocket());
    if (!socket.IsOpen()) {
        SetLastError(ErrorCode::InvalidSocket);
        return false;
    }

    const Endpoint remote(host, port, IP::Version::IPv4);
    const Sockets::SOCKET interruptSocket = interrupter != nullptr ? interrupter->GetSocket() : Sockets::INVALID_SOCKET;
    int outcome = ConnectOutcome::Error;
    if (BlockingConnect(timeout, *remote.GetSockAddr(), &socket, interruptSocket, &outcome) == Sockets::SOCKET_ERROR) {
        SetLastError(CodeFor(outcome));
        socket.Close();
        return false;
    }
    return HandOver(socket, extended, context);
}

bool Connector::HandOver(SocketHolder& socket, bool extended, void* context)
{
    const Sockets::SOCKET connected = socket.socket;
    // Running out of memory here throws on to the caller with nothing left behind:
    // the record is made before the key is recorded, a failed Add has recorded
    // nothing, and the holder closes the socket as the exception leaves.
    std::unique_ptr<AsyncResultConnect> record;
    if (extended)
        record = std::make_unique<AsyncResultConnectEx>(connected, linkOwner_.get(), tracker_.get(), context);
    else
        record = std::make_unique<AsyncResultConnect>(connected, linkOwner_.get(), tracker_.get());
    // Recorded before the pool can run the record, whose link takes the key out again.
    tracker_->Add(connected);

    if (!ioTask_->Queue(record.get())) {
        record.reset();
        socket.Close();
        tracker_->Remove(connected);
        SetLastError(ErrorCode::ConnectFailed);
        return false;
    }
    // The pool owns the record now, and the record the socket; the link may already
    // be open on a pool thread.
    record.release();
    socket.Release();
    SetLastError(ErrorCode::Success);
    return true;
}

bool Connector::SetOnConnected(const LinkCallback& callback, void* userData)
{
    onOpened_.Store(callback, userData);
    SetLastError(ErrorCode::Success);
    return true;
}

bool Connector::SetOnConnectedEx(const LinkCallbackEx& callback, void* userData)
{
    onConnectedEx_.Store(callback, userData);
    SetLastError(ErrorCode::Success);
    return true;
}

bool Connector::SetOnReceived(const LinkCallback& callback, void* userData)
{
    onReceived_.Store(callback, userData);
    SetLastError(ErrorCode::Success);
    return true;
}

bool Connector::SetOnDisconnected(const LinkCallback& callback, void* userData)
{
    onClosed_.Store(callback, userData);
    SetLastError(ErrorCode::Success);
    return true;
}

void Connector::HandleLinkOpenedEx(LinkRef* link, void* owner, void* context)
{
    if (owner == nullptr || link == nullptr)
        return;
    Connector& connector = static_cast<Connector&>(Of(owner));
    // Registered first, as every owner does.
    connector.registry_.Register(link->Get());
    // The one callback whose user data comes before the last argument, the context.
    if (const LinkCallbackEx callback = connector.onConnectedEx_.GetFunction())
        callback(connector.handle_, ToHandle(link->Get()), connector.onConnectedEx_.GetUserData(), context);
}

} // namespace Halvrin::Network::Impl::TCP
