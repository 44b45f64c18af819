/*
 * Constructs the common part of an operation record, zeroing its overlapped structure and checking
 * its socket.
 */
#include "Async/AsyncResult.h"

#include "Frame/LastError.h"
#include "Frame/SetupFailed.h"

namespace Halvrin::Network::Impl {
namespace {

// Runs inside the initializer list, so a throw leaves no record behind.
Sockets::SOCKET RefuseInvalidSocket(Sockets::SOCKET socket)
{
    if (socket == Sockets::INVALID_SOCKET) {
        SetLastError(ErrorCode::InvalidSocket);
        throw SetupFailed("AsyncResult: no socket to post on");
    }
    return socket;
}

} // namespace

AsyncResult::AsyncResult(Sockets::SOCKET socket)
    : Sockets::_OVERLAPPED {}
    , socket(RefuseInvalidSocket(socket))
{ }

} // namespace Halvrin::Network::Impl
