// One attempt at the transfer of a pending overlapped operation, made with the
// socket's record locked, from the posting thread or from the readiness handler.
#pragma once

#include <cstddef>

#include <netinet/in.h>

#include "sockets/PendingOperation.h"
#include "sockets/SocketRecord.h"

namespace Halvrin::Platform::Sockets::Engine {

enum class Attempt {
    Finished, // the operation is complete: op.status and op.done say how
    WouldBlock, // nothing (more) can move now; wait for readiness
};

// `fromReadiness` is true in the readiness handler, where a stray port-unreachable
// report on a datagram socket is passed over instead of failing the receive.
Attempt TryTransfer(SocketRecord& record, PendingOperation& op, bool fromReadiness);

// At most this many queued datagram receives are satisfied by one call.
constexpr std::size_t MostDatagramsAtOnce = 16;

// One attempt at several queued datagram receives of the readiness handler with one
// call: `ops` are the first `count` (at most MostDatagramsAtOnce) of the queue, in
// posting order, each taking the next datagram. Returns how many finished, the first
// ones of `ops`; `drained` tells whether the socket had nothing more at that moment,
// so that the rest wait for the next readiness edge.
std::size_t TryRecvFromMany(SocketRecord& record, PendingOperation* const* ops, std::size_t count, bool& drained);

// At most this many queued datagram sends to one peer are written by one call, as many
// bytes as one datagram may carry at most.
constexpr std::size_t MostDatagramsWrittenAtOnce = 64;
constexpr std::size_t LargestDatagramPayload = 65507;

// The destination of a datagram send, when it is an IPv4 address.
bool DestinationOf(const PendingOperation& op, ::sockaddr_in& to);

// One attempt at several queued datagram sends with one call: `ops` are the first
// `count` of the queue, in posting order, all to the destination of the first (the
// caller checks). The system writes them as separate datagrams, cut from one write.
// Returns how many finished, the first ones of `ops`; 0 when the call was not made or
// failed, and each datagram is then written on its own.
std::size_t TrySendToMany(SocketRecord& record, PendingOperation* const* ops, std::size_t count);

// How much of a send is to be written before it completes (all of it, unless a test caps
// what one send completes with).
std::uint32_t SendTarget(const PendingOperation& op);

// Takes the report of a transfer that the engine carried out (Recv or Send): `result`
// is its bytes or a negative errno, `pooled` the engine's buffer holding the bytes of a
// receive without a buffer of its own, `moreWaiting` whether the kernel said that the
// socket had more to read. WouldBlock when the operation is not finished: a send
// written in part, or a receive that found no pooled buffer free; it goes on from where
// it stands.
Attempt TakeEngineResult(SocketRecord& record, PendingOperation& op, int result, const char* pooled, bool moreWaiting);

// Marks an operation as cancelled by a close, for completion with 0 bytes.
void MarkCancelled(PendingOperation& op);

} // namespace Halvrin::Platform::Sockets::Engine
