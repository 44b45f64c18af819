#include "sockets/Transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "TestSwitchState.h"
#include "sockets/AddressConversion.h"
#include "sockets/DirectCalls.h"
#include "sockets/ErrorMap.h"

namespace Halvrin::Platform::Sockets::Engine {
namespace {

constexpr int SendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

Attempt Fail(PendingOperation& op, int error, bool datagram)
{
    op.status = static_cast<std::uint32_t>(WsaErrorFromErrno(error, datagram));
    op.done = 0;
    return Attempt::Finished;
}

// A receive whose source had no buffer for it. Without data to read it simply waits
// for the next edge (which asks again); with data, or the end, or an error waiting, it
// fails, since an edge that was not read to the end comes only once.
Attempt RecvWithoutBuffer(SocketRecord& record, PendingOperation& op)
{
    for (;;) {
        char probe = 0;
        const ssize_t n = Direct::Recv(record.fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            record.mayBeReadable = false;
            return Attempt::WouldBlock;
        }
        op.status = Values::WsaeNoBufs;
        op.done = 0;
        return Attempt::Finished;
    }
}

// Completes a receive with bytes carried over from a pooled receive that got no buffer.
Attempt TakeCarried(SocketRecord& record, PendingOperation& op)
{
    const std::uint32_t n = std::min(op.length, record.carriedLength);
    std::memcpy(op.buffer, record.carried, n);
    record.carriedLength -= n;
    if (record.carriedLength == 0) {
        std::free(record.carried);
        record.carried = nullptr;
    } else {
        std::memmove(record.carried, record.carried + n, record.carriedLength);
    }
    op.done = n;
    op.status = 0;
    return Attempt::Finished;
}

// Keeps the bytes of a pooled receive that got no buffer for the next receives. False
// when there is no memory for them: they are lost then.
bool Carry(SocketRecord& record, const char* bytes, std::uint32_t length)
{
    auto* kept = static_cast<char*>(std::realloc(record.carried, record.carriedLength + length));
    if (kept == nullptr)
        return false;
    std::memcpy(kept + record.carriedLength, bytes, length);
    record.carried = kept;
    record.carriedLength += length;
    record.mayBeReadable = true;
    return true;
}

Attempt TryRecv(SocketRecord& record, PendingOperation& op)
{
    if (record.carried != nullptr) {
        if (op.buffer == nullptr && op.source != nullptr)
            op.buffer = op.source->take(OverlappedOf(&op.node), op.length);
        if (op.buffer == nullptr) {
            op.status = Values::WsaeNoBufs;
            op.done = 0;
            return Attempt::Finished;
        }
        return TakeCarried(record, op);
    }
    if (op.buffer == nullptr && op.source != nullptr) {
        // The buffer of a receive posted without one is taken only now that the
        // socket may have data.
        op.buffer = op.source->take(OverlappedOf(&op.node), op.length);
        if (op.buffer == nullptr)
            return RecvWithoutBuffer(record, op);
    }
    for (;;) {
        const ssize_t n = Direct::Recv(record.fd, op.buffer, op.length, MSG_DONTWAIT);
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
            // Nothing to read after all: a waiting receive holds no buffer.
            if (op.source != nullptr) {
                op.source->giveBack(OverlappedOf(&op.node), op.buffer);
                op.buffer = nullptr;
            }
            return Attempt::WouldBlock;
        }
        return Fail(op, errno, false);
    }
}

// Completes a datagram receive with what the kernel reported of the datagram.
void Deliver(PendingOperation& op, const ::sockaddr_in& sender, std::size_t received, bool truncated)
{
    if (op.from != nullptr && op.fromLength != nullptr)
        FromLinux(sender, op.from, op.fromLength);
    if (truncated) {
        op.status = Values::WsaeMsgSize;
        op.done = op.length;
    } else {
        op.status = 0;
        op.done = static_cast<std::uint32_t>(received);
    }
}

Attempt TryRecvFrom(SocketRecord& record, PendingOperation& op, bool fromReadiness)
{
    for (;;) {
        ::sockaddr_in sender {};
        socklen_t senderLength = sizeof(sender);
        // MSG_TRUNC makes the call return the datagram's true length, so a datagram
        // larger than the buffer is reported as the home platform reports it.
        const ssize_t n = ::recvfrom(record.fd, op.buffer, op.length, MSG_DONTWAIT | MSG_TRUNC,
            reinterpret_cast<::sockaddr*>(&sender), &senderLength);
        if (n >= 0) {
            Deliver(op, sender, static_cast<std::size_t>(n), static_cast<std::size_t>(n) > op.length);
            return Attempt::Finished;
        }
        if (errno == EINTR || (errno == ECONNREFUSED && fromReadiness))
            continue;
        if (errno == EAGAIN)
            return Attempt::WouldBlock;
        return Fail(op, errno, true);
    }
}

Attempt TrySend(SocketRecord& record, PendingOperation& op)
{
    const std::uint32_t target = SendTarget(op);
    if (target == 0) {
        op.status = 0;
        op.done = 0;
        return Attempt::Finished;
    }
    while (op.done < target) {
        const ssize_t n = Direct::Send(record.fd, op.buffer + op.done, target - op.done, SendFlags);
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

// Notes that the system took a datagram of `length` bytes for `to`; a record without
// memory for its table simply notes nothing.
void NoteTaken(SocketRecord& record, const ::sockaddr_in& to, std::uint32_t length)
{
    if (record.recentPeers == nullptr)
        record.recentPeers = new (std::nothrow) RecentPeers();
    if (record.recentPeers != nullptr)
        record.recentPeers->Note(to.sin_addr.s_addr, to.sin_port, length);
}

Attempt TrySendTo(SocketRecord& record, PendingOperation& op)
{
    ::sockaddr_in to {};
    ToLinux(reinterpret_cast<const Sockets::sockaddr*>(&op.to), sizeof(op.to), to);
    for (;;) {
        const ssize_t n = ::sendto(
            record.fd, op.buffer, op.length, SendFlags, reinterpret_cast<const ::sockaddr*>(&to), sizeof(to));
        if (n >= 0) {
            op.done = static_cast<std::uint32_t>(n);
            op.status = 0;
            if (to.sin_family == AF_INET)
                NoteTaken(record, to, op.length);
            return Attempt::Finished;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return Attempt::WouldBlock;
        return Fail(op, errno, true);
    }
}

// A pooled receive holds one pooled buffer at most; with more waiting, the rest of
// what the receive asked for is read at once into the buffer its source gave, so that
// a stream does not reach the program cut into pooled-buffer pieces, each a receive
// and, for a program that passes it on, a send of its own. Returns the bytes read;
// `moreWaiting` tells afterwards whether the socket may have more still.
std::uint32_t ReadRest(SocketRecord& record, PendingOperation& op, std::uint32_t held, bool& moreWaiting)
{
    for (;;) {
        const ssize_t n = Direct::Recv(record.fd, op.buffer + held, op.length - held, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        // An error or the end is left for the next receive, which meets it at once.
        moreWaiting = n > 0 ? static_cast<std::uint32_t>(n) == op.length - held : n != 0 && errno != EAGAIN;
        return n > 0 ? static_cast<std::uint32_t>(n) : 0;
    }
}

} // namespace

std::uint32_t SendTarget(const PendingOperation& op)
{
    // A test may cap what one send completes with, to drive the callers' resumption of
    // partial sends.
    const std::uint32_t cap = Halvrin::System::Testing::Internal::SendCompletionCap();
    return cap != 0 ? std::min(op.length, cap) : op.length;
}

Attempt TakeEngineResult(SocketRecord& record, PendingOperation& op, int result, const char* pooled, bool moreWaiting)
{
    if (op.kind == OperationKind::Send) {
        if (result < 0)
            return Fail(op, -result, false);
        op.done += static_cast<std::uint32_t>(result);
        if (result > 0 && op.done < SendTarget(op))
            return Attempt::WouldBlock;
        op.status = 0;
        return Attempt::Finished;
    }
    if (result == -ENOBUFS && op.source != nullptr) {
        // Every pooled buffer was taken: the receive reads for itself, now if data is
        // there, or on the next edge.
        record.mayBeReadable = true;
        return Attempt::WouldBlock;
    }
    if (result < 0)
        return Fail(op, -result, false);
    if (result > 0 && pooled != nullptr) {
        op.buffer = op.source->take(OverlappedOf(&op.node), op.length);
        if (op.buffer == nullptr) {
            // The bytes are read already; without a buffer to hold them the receive
            // fails as one whose source gave none while data was there, and the bytes
            // wait for the next receive as they would have in the socket.
            Carry(record, pooled, static_cast<std::uint32_t>(result));
            op.status = Values::WsaeNoBufs;
            op.done = 0;
            return Attempt::Finished;
        }
        std::memcpy(op.buffer, pooled, static_cast<std::size_t>(result));
        if (moreWaiting && static_cast<std::uint32_t>(result) < op.length)
            result += ReadRest(record, op, static_cast<std::uint32_t>(result), moreWaiting);
    }
    // The kernel tells whether a receive left more in the socket: a post tries at once
    // only then, and otherwise goes to the ring, which reads at its submission what has
    // arrived by then. (A kernel that does not tell sends every receive to the ring.)
    if (result > 0)
        record.mayBeReadable = moreWaiting || record.peerEnded;
    op.done = static_cast<std::uint32_t>(result);
    op.status = 0;
    return Attempt::Finished;
}

Attempt TryTransfer(SocketRecord& record, PendingOperation& op, bool fromReadiness)
{
    switch (op.kind) {
    case OperationKind::Recv:
        return TryRecv(record, op);
    case OperationKind::RecvFrom:
        return TryRecvFrom(record, op, fromReadiness);
    case OperationKind::Send:
        return TrySend(record, op);
    case OperationKind::SendTo:
        return TrySendTo(record, op);
    }
    return Attempt::WouldBlock;
}

std::size_t TryRecvFromMany(SocketRecord& record, PendingOperation* const* ops, std::size_t count, bool& drained)
{
    count = std::min(count, MostDatagramsAtOnce);
    ::mmsghdr messages[MostDatagramsAtOnce];
    ::iovec vectors[MostDatagramsAtOnce];
    ::sockaddr_in senders[MostDatagramsAtOnce];
    for (std::size_t i = 0; i < count; ++i) {
        vectors[i].iov_base = ops[i]->buffer;
        vectors[i].iov_len = ops[i]->length;
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof(senders[i]);
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    drained = true;
    for (;;) {
        const int n = ::recvmmsg(record.fd, messages, static_cast<unsigned int>(count), MSG_DONTWAIT, nullptr);
        if (n > 0) {
            for (int i = 0; i < n; ++i) {
                const ::msghdr& header = messages[i].msg_hdr;
                Deliver(*ops[i], senders[i], messages[i].msg_len, (header.msg_flags & MSG_TRUNC) != 0);
            }
            // Fewer datagrams than receives: the socket had no more, and the next one
            // to arrive brings a new edge.
            drained = static_cast<std::size_t>(n) < count;
            return static_cast<std::size_t>(n);
        }
        if (n == 0 || errno == EAGAIN)
            return 0;
        // A stray port-unreachable report is passed over, as for a single receive
        // from the readiness handler.
        if (errno == EINTR || errno == ECONNREFUSED)
            continue;
        Fail(*ops[0], errno, true);
        drained = false;
        return 1;
    }
}

bool DestinationOf(const PendingOperation& op, ::sockaddr_in& to)
{
    return op.toValid != 0 && ToLinux(reinterpret_cast<const Sockets::sockaddr*>(&op.to), sizeof(op.to), to)
        && to.sin_family == AF_INET;
}

std::size_t TrySendToMany(SocketRecord& record, PendingOperation* const* ops, std::size_t count)
{
    ::sockaddr_in to {};
    if (count < 2 || !DestinationOf(*ops[0], to))
        return 0;
    // The system cuts one write into datagrams of the first one's size, the last one
    // possibly shorter: the run ends before a longer datagram, after a shorter one, and
    // before the whole would exceed one datagram's largest payload.
    const std::uint32_t segment = ops[0]->length;
    if (segment == 0 || (record.segmentsRefusedFrom != 0 && segment >= record.segmentsRefusedFrom))
        return 0;
    count = std::min(count, MostDatagramsWrittenAtOnce);
    ::iovec vectors[MostDatagramsWrittenAtOnce];
    std::size_t run = 0;
    std::size_t total = 0;
    while (run < count && ops[run]->length != 0 && ops[run]->length <= segment
        && total + ops[run]->length <= LargestDatagramPayload) {
        vectors[run].iov_base = ops[run]->buffer;
        vectors[run].iov_len = ops[run]->length;
        total += ops[run]->length;
        ++run;
        if (ops[run - 1]->length < segment)
            break;
    }
    if (run < 2)
        return 0;
    alignas(::cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] {};
    ::msghdr message {};
    message.msg_name = &to;
    message.msg_namelen = sizeof(to);
    message.msg_iov = vectors;
    message.msg_iovlen = run;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ::cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(header), &size, sizeof(size));
    for (;;) {
        const ssize_t n = ::sendmsg(record.fd, &message, SendFlags);
        if (n == static_cast<ssize_t>(total)) {
            for (std::size_t i = 0; i < run; ++i) {
                ops[i]->done = ops[i]->length;
                ops[i]->status = 0;
            }
            NoteTaken(record, to, segment);
            return run;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A size the system cannot cut (larger than the path's datagrams, a system
        // without the option, a route that takes no such writes) is not tried again on
        // this socket; whatever else went wrong, each datagram tries on its own, and
        // meets its own refusal.
        if (n < 0
            && (errno == EINVAL || errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP || errno == EMSGSIZE))
            record.segmentsRefusedFrom
                = record.segmentsRefusedFrom == 0 ? segment : std::min(record.segmentsRefusedFrom, segment);
        return 0;
    }
}

void MarkCancelled(PendingOperation& op)
{
    op.status = Values::WsaOperationAborted;
    op.done = 0;
}

} // namespace Halvrin::Platform::Sockets::Engine
