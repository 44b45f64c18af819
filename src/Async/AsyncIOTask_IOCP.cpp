/*
 * Turns each receive or send into one overlapped socket call with a single buffer, and reduces its
 * outcome to a bool and a stored error code. The socket is checked before the pointers, so
 * InvalidSocket wins when both are bad. Binding comes first: it ties the socket to the pool and
 * the completion function, and on Windows a post on an unbound socket fails. The real byte count
 * and status of a posted operation arrive with its completion, not with the return value.
 */
#include "Async/AsyncIOTask_IOCP.h"

#include "Frame/LastError.h"

namespace Halvrin::Network::Impl {
namespace {

bool RefusedSocket(Sockets::SOCKET socket)
{
    if (socket != Sockets::INVALID_SOCKET)
        return false;
    SetLastError(ErrorCode::InvalidSocket);
    return true;
}

// True (with InvalidArgument) when any of the pointers is null.
template <class... Pointers> bool RefusedPointers(const Pointers*... pointers)
{
    // The fold is true only if no pointer is null: with a valid overlapped and a null buffer it is
    // false, so InvalidArgument is stored and the call is refused.
    if (((pointers != nullptr) && ...))
        return false;
    SetLastError(ErrorCode::InvalidArgument);
    return true;
}

// The result of an overlapped call: posted (done at once or pending, either way the
// completion comes through the pool) or refused for good.
bool Posted(int result)
{
    // The socket error means something only after a nonzero result, so the result is tested first.
    // Every failure other than pending becomes Unexpected here; a caller that wants a finer code
    // has to look before calling this.
    if (result == 0 || Sockets::WSAGetLastError() == Sockets::WSA_IO_PENDING) {
        SetLastError(ErrorCode::Success);
        return true;
    }
    SetLastError(ErrorCode::Unexpected);
    return false;
}

// The descriptor refers to the caller's memory without copying it, so the buffer must stay valid
// until the completion. The descriptor itself may be a local, because Winsock captures it before
// the call returns.
Sockets::WSABUF OneBuffer(const void* buffer, unsigned int length)
{
    // The socket calls take one descriptor type for both directions; a send only reads.
    return Sockets::WSABUF { length, const_cast<char*>(static_cast<const char*>(buffer)) };
}

} // namespace

bool AsyncIOTask_IOCP::Bind(Sockets::SOCKET socket)
{
    if (RefusedSocket(socket))
        return false;
    return ThreadPool::BindCompletionCallback(pool_, reinterpret_cast<void*>(socket), completion_);
}

bool AsyncIOTask_IOCP::BindToThread(Sockets::SOCKET socket, unsigned int thread)
{
    if (RefusedSocket(socket))
        return false;
    // The thread number is passed on unchecked; judging its range is left to the pool.
    return ThreadPool::BindCompletionCallbackToThread(pool_, reinterpret_cast<void*>(socket), thread, completion_);
}

bool AsyncIOTask_IOCP::Unbind(Sockets::SOCKET socket)
{
    if (RefusedSocket(socket))
        return false;
    // The pool is not called, so the binding stays as it was; on Windows, closesocket is what
    // removes the socket's record.
    SetLastError(ErrorCode::Success);
    return true;
}

bool AsyncIOTask_IOCP::RecvFrom(Sockets::SOCKET socket, Sockets::_OVERLAPPED* overlapped, Sockets::sockaddr* from,
    int* fromLength, void* buffer, unsigned int length)
{
    if (RefusedSocket(socket) || RefusedPointers(overlapped, from, fromLength, buffer))
        return false;
    Sockets::WSABUF descriptor = OneBuffer(buffer, length);
    Sockets::DWORD received = 0;
    Sockets::DWORD flags = 0;
    int result;
    // A datagram socket reports a port-unreachable answer to an earlier send as a
    // reset of the next receive; that says nothing about the receive, so post again.
    do {
        // The call may write to the flags, so each round starts from 0 again. If the first try
        // fails with WSAECONNRESET and the second with WSA_IO_PENDING, the loop ends after two
        // rounds and Posted returns true.
        flags = 0;
        result = Sockets::WSARecvFrom(socket, &descriptor, 1, &received, &flags, from, fromLength, overlapped, nullptr);
    } while (result != 0 && Sockets::WSAGetLastError() == Sockets::WSAECONNRESET);
    return Posted(result);
}

bool AsyncIOTask_IOCP::Recv(Sockets::SOCKET socket, Sockets::_OVERLAPPED* overlapped, void* buffer, unsigned int length)
{
    // A null buffer is refused even when the length is 0.
    if (RefusedSocket(socket) || RefusedPointers(overlapped, buffer))
        return false;
    Sockets::WSABUF descriptor = OneBuffer(buffer, length);
    Sockets::DWORD received = 0;
    Sockets::DWORD flags = 0;
    return Posted(Sockets::WSARecv(socket, &descriptor, 1, &received, &flags, overlapped, nullptr));
}

bool AsyncIOTask_IOCP::RecvWhenReadable(Sockets::SOCKET socket, Sockets::_OVERLAPPED* overlapped, unsigned int length,
    const Sockets::RecvBufferSource* source)
{
    if (RefusedSocket(socket) || RefusedPointers(overlapped, source))
        return false;
    Sockets::DWORD received = 0;
    const int result = Sockets::WSARecvWhenReadable(socket, length, source, &received, overlapped);
    // Tested ahead of Posted, which would report Unexpected. On Windows, a source whose take
    // returns null makes the call fail with WSAENOBUFS before anything is posted, and that ends
    // here as OutOfMemory.
    if (result != 0 && Sockets::WSAGetLastError() == Sockets::Values::WsaeNoBufs) {
        SetLastError(ErrorCode::OutOfMemory);
        return false;
    }
    return Posted(result);
}

// Starts no operation, so true does not announce a completion as it does for the posting calls.
bool AsyncIOTask_IOCP::RecvReserved(Sockets::SOCKET socket, void* reserved)
{
    if (RefusedSocket(socket) || RefusedPointers(reserved))
        return false;
    return true;
}

bool AsyncIOTask_IOCP::SendTo(Sockets::SOCKET socket, Sockets::_OVERLAPPED* overlapped, const Sockets::sockaddr* to,
    int toLength, const void* buffer, unsigned int length)
{
    if (RefusedSocket(socket) || RefusedPointers(overlapped, to, buffer))
        return false;
    Sockets::WSABUF descriptor = OneBuffer(buffer, length);
    Sockets::DWORD sent = 0;
    // On Windows a datagram of 65,508 bytes, one over the limit of 65,507, fails at once with
    // WSAEMSGSIZE, which Posted stores as Unexpected.
    return Posted(Sockets::WSASendTo(socket, &descriptor, 1, &sent, 0, to, toLength, overlapped, nullptr));
}

bool AsyncIOTask_IOCP::Send(
    Sockets::SOCKET socket, Sockets::_OVERLAPPED* overlapped, const void* buffer, unsigned int length)
{
    if (RefusedSocket(socket) || RefusedPointers(overlapped, buffer))
        return false;
    Sockets::WSABUF descriptor = OneBuffer(buffer, length);
    Sockets::DWORD sent = 0;
    // True does not mean that the whole buffer was taken. With the Windows test cap at 100, a
    // stream send of 1,000 bytes posts just 100, so the sender must go by the completion's byte
    // count.
    return Posted(Sockets::WSASend(socket, &descriptor, 1, &sent, 0, overlapped, nullptr));
}

bool AsyncIOTask_IOCP::SendReserved(Sockets::SOCKET socket, void* reserved)
{
    if (RefusedSocket(socket) || RefusedPointers(reserved))
        return false;
    SetLastError(ErrorCode::Success);
    return true;
}

} // namespace Halvrin::Network::Impl
