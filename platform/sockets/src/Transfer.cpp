/*
 * Makes one non-blocking attempt at an overlapped operation and records the outcome in the
 * operation itself. TryTransfer picks the helper by kind; each helper retries interrupted calls,
 * returns WouldBlock when the kernel has no data or no room, and otherwise returns Finished with
 * status and done set. Failures count as Finished too, with the error in status. Stream sends keep
 * their progress in done between attempts, so the same operation can be passed in again after
 * WouldBlock.
 */
#include "Transfer.h"

#include <algorithm>
#include <cerrno>

#include <sys/socket.h>

#include "AddressConversion.h"
#include "ErrorMap.h"
#include "TestSwitchState.h"

namespace Halvrin::Platform::Sockets::Engine {
namespace {

// MSG_DONTWAIT keeps the call from blocking whatever the descriptor's mode, and MSG_NOSIGNAL turns
// the SIGPIPE of a broken stream into a plain EPIPE error.
constexpr int SendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

Attempt Fail(PendingOperation& op, int error, bool datagram)
{
    op.status = static_cast<std::uint32_t>(WsaErrorFromErrno(error, datagram));
    // This also drops the bytes that a stream send had counted before it failed.
    op.done = 0;
    return Attempt::Finished;
}

// Besides moving data, this keeps mayBeReadable current: 100 bytes into a buffer of 4096 clear it,
// while a full 4096 leave it set because more may be waiting.
Attempt TryRecv(SocketRecord& record, PendingOperation& op)
{
    for (;;) {
        const ssize_t n = ::recv(record.fd, op.buffer, op.length, MSG_DONTWAIT);
        if (n >= 0) {
            // 0 is the end of the stream (or a receive of length 0): it completes with 0.
            // A receive that took less than it could emptied the kernel's buffer.
            if (n > 0 && static_cast<std::size_t>(n) < op.length && !record.peerEnded)
                record.mayBeReadable = false;
            op.done = static_cast<std::uint32_t>(n);
            op.status = 0;
            return Attempt::Finished;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN) {
            record.mayBeReadable = false;
            return Attempt::WouldBlock;
        }
        return Fail(op, errno, false);
    }
}

Attempt TryRecvFrom(SocketRecord& record, PendingOperation& op, bool fromReadiness)
{
    for (;;) {
        ::sockaddr_in sender{};
        // Set anew on each pass, since recvfrom overwrites it with the length of the address it
        // stored.
        socklen_t senderLength = sizeof(sender);
        // MSG_TRUNC makes the call return the datagram's true length, so a datagram
        // larger than the buffer is reported as the home platform reports it.
        const ssize_t n = ::recvfrom(record.fd, op.buffer, op.length, MSG_DONTWAIT | MSG_TRUNC,
                                     reinterpret_cast<::sockaddr*>(&sender), &senderLength);
        if (n >= 0) {
            if (op.from != nullptr && op.fromLength != nullptr)
                FromLinux(sender, op.from, op.fromLength);
            // A datagram of 1500 bytes in a buffer of 1000 gives n = 1500: the operation ends with
            // WsaeMsgSize and done = 1000, and the kernel discards the other 500 bytes.
            if (static_cast<std::size_t>(n) > op.length) {
                op.status = Values::WsaeMsgSize;
                op.done = op.length;
            } else {
                op.status = 0;
                op.done = static_cast<std::uint32_t>(n);
            }
            return Attempt::Finished;
        }
        // Reading the refused report also clears it from the socket, so the next pass can reach a
        // datagram queued behind it. On a direct post the same report fails the receive.
        if (errno == EINTR || (errno == ECONNREFUSED && fromReadiness))
            continue;
        if (errno == EAGAIN)
            return Attempt::WouldBlock;
        return Fail(op, errno, true);
    }
}

Attempt TrySend(SocketRecord& record, PendingOperation& op)
{
    // A test may cap what one send completes with, to drive the callers' resumption of
    // partial sends.
    const std::uint32_t cap = Halvrin::System::Testing::Internal::SendCompletionCap();
    // With a length of 1000 and a cap of 300 the operation finishes successfully with done = 300.
    const std::uint32_t target = cap != 0 ? std::min(op.length, cap) : op.length;
    if (target == 0) {
        op.status = 0;
        op.done = 0;
        return Attempt::Finished;
    }
    // Starts from what earlier attempts sent, so done must be 0 on the first one. If 4000 of 10000
    // bytes fit before EAGAIN, done stays 4000 and the next attempt sends from that offset.
    while (op.done < target) {
        const ssize_t n = ::send(record.fd, op.buffer + op.done, target - op.done, SendFlags);
        if (n >= 0) {
            op.done += static_cast<std::uint32_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return Attempt::WouldBlock;
        return Fail(op, errno, false);
    }
    op.status = 0;
    return Attempt::Finished;
}

Attempt TrySendTo(SocketRecord& record, PendingOperation& op)
{
    ::sockaddr_in to{};
    ToLinux(reinterpret_cast<const Sockets::sockaddr*>(&op.to), sizeof(op.to), to);
    for (;;) {
        // A datagram is sent whole or not at all, so there is no remainder to resume, unlike in
        // TrySend.
        const ssize_t n = ::sendto(record.fd, op.buffer, op.length, SendFlags, reinterpret_cast<const ::sockaddr*>(&to),
                                   sizeof(to));
        if (n >= 0) {
            op.done = static_cast<std::uint32_t>(n);
            op.status = 0;
            return Attempt::Finished;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return Attempt::WouldBlock;
        return Fail(op, errno, true);
    }
}

} // namespace

Attempt TryTransfer(SocketRecord& record, PendingOperation& op, bool fromReadiness)
{
    switch (op.kind) {
    case OperationKind::Recv: return TryRecv(record, op);
    case OperationKind::RecvFrom: return TryRecvFrom(record, op, fromReadiness);
    case OperationKind::Send: return TrySend(record, op);
    case OperationKind::SendTo: return TrySendTo(record, op);
    }
    return Attempt::WouldBlock;
}

// Only fills in the result; taking the operation off its queue and completing it are left to the
// caller. Bytes already sent are no longer reported.
void MarkCancelled(PendingOperation& op)
{
    op.status = Values::WsaOperationAborted;
    op.done = 0;
}

} // namespace Halvrin::Platform::Sockets::Engine
