// One attempt at the transfer of a pending overlapped operation, made with the
// socket's record locked, from the posting thread or from the readiness handler.
#pragma once

#include "PendingOperation.h"
#include "SocketRecord.h"

namespace Halvrin::Platform::Sockets::Engine {

enum class Attempt {
    Finished,   // the operation is complete: op.status and op.done say how
    WouldBlock, // nothing (more) can move now; wait for readiness
};

// `fromReadiness` is true in the readiness handler, where a stray port-unreachable
// report on a datagram socket is passed over instead of failing the receive.
Attempt TryTransfer(SocketRecord& record, PendingOperation& op, bool fromReadiness);

// Marks an operation as cancelled by a close, for completion with 0 bytes.
void MarkCancelled(PendingOperation& op);

} // namespace Halvrin::Platform::Sockets::Engine
