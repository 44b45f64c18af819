// Overlapped transfers and the readiness that moves them.
//
// A post tries its transfer at once when nothing of its direction is waiting (a send
// that fits goes into the socket's buffer on the posting thread), and otherwise joins
// the direction's queue. The socket's descriptor is registered with the poller of one
// of the pool's workers, edge-triggered, from the bind on; every readiness edge runs the
// queue's transfers in posting order until one would block. Every finished operation
// completes through the pool, never inside the post.
//
// A datagram send that the socket's own worker posts to a peer that lately took a
// datagram as large waits in the queue instead (HoldForWriting), behind a work node
// that the worker runs once it has run what it had queued: the callbacks of one batch
// of received datagrams answer their senders first, and the node then writes the
// answers, those to one peer with one call that the system cuts into datagrams
// (TrySendToMany), which costs the system far less than a call for each. Such a send
// could only fail where the same send to that peer succeeded a moment ago, so that the
// post's success stays as good as it was. A close or a pool's destruction writes what
// waits before it cancels the rest (WriteHeldSends). Datagrams to one peer leave in the
// order they were posted; those to different peers may pass each other.
//
// On the io_uring engine the kernel carries out stream transfers itself: a receive or a
// send posted on the socket's own worker that would wait goes to the worker's ring as it
// is (StartInRing), the front of its queue, one at a time per direction, and its report
// (HandleTransfer) completes it and starts the next. A post from another thread goes to
// the worker's ring through the worker, woken for it. Such a socket has its readiness
// watched only once something the ring did not take has to wait for it (every pooled
// buffer taken, say): each arrival then wakes the one transfer waiting for it, not a
// readiness poll beside it.
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "engine/Registration.h"
#include "sockets/ErrorMap.h"
#include "sockets/PoolBinding.h"
#include "sockets/SocketTable.h"
#include "sockets/Transfer.h"

namespace Halvrin::Platform::Sockets {
namespace {

using namespace Engine;
using System::Engine::WorkList;

struct PostArguments {
    OperationKind kind;
    WSABUF* buffers;
    DWORD bufferCount;
    DWORD* bytes;
    WSAOVERLAPPED* overlapped;
    LPWSAOVERLAPPED_COMPLETION_ROUTINE routine;
    sockaddr* from = nullptr;
    int* fromLength = nullptr;
    const sockaddr* to = nullptr;
    int toLength = 0;
    const RecvBufferSource* source = nullptr; // Recv: the buffer is taken when data is there
};

// Hands a stream Recv or Send (the front of its queue, or about to be) to the engine. False
// when the engine does not take it: it then waits for readiness.
bool StartInRing(SocketRecord& record, PendingOperation& op)
{
    using System::Engine::TransferKind;
    if (record.type != Values::SockStream || !System::Engine::TakesTransfers(record.registration))
        return false;
    System::Engine::TransferRequest request { TransferKind::Send, record.fd, nullptr, 0, &op };
    if (op.kind == OperationKind::Recv) {
        // Bytes carried over from the ring are taken here, not from the kernel.
        if (op.length == 0 || record.carried != nullptr)
            return false;
        // A receive with a source holds no buffer while it waits: the ring reads into
        // one of its own.
        request.kind = op.source != nullptr ? TransferKind::PooledRecv : TransferKind::Recv;
        request.buffer = op.source != nullptr ? nullptr : op.buffer;
        request.length = op.length;
    } else if (op.kind == OperationKind::Send) {
        const std::uint32_t target = SendTarget(op);
        if (op.done >= target)
            return false;
        request.buffer = op.buffer + op.done;
        request.length = target - op.done;
    } else {
        return false;
    }
    // Published before the ring has it: a worker harvesting the ring for a stalled
    // owner may submit it and take its report at once, and finds the socket through
    // this before it can take the record's lock. The rest is read under that lock.
    __atomic_store_n(&op.socket, record.handle, __ATOMIC_RELEASE);
    op.orphaned = 0;
    op.trailing = nullptr;
    std::uint64_t token = 0;
    if (!System::Engine::SubmitTransfer(record.registration, request, token))
        return false;
    op.ringToken = token;
    op.inRing = 1;
    record.engineTransfers = true;
    return true;
}

// On a socket whose readiness is watched on demand, makes sure that something moves
// the front of `queue` on: the ring, or else readiness, watched from now on. A poll
// armed now reports what is there already, so nothing that arrived meanwhile goes
// unannounced.
void KeepFrontMoving(SocketRecord& record, OperationQueue& queue)
{
    if (!record.readinessOnDemand || record.polled || queue.Empty())
        return;
    auto& front = *reinterpret_cast<PendingOperation*>(queue.Front());
    if (front.inRing || StartInRing(record, front))
        return;
    if (System::Engine::ResumePolling(record.registration, record.fd, record.handle))
        record.polled = true;
}

void Drive(SocketRecord& record, OperationQueue& queue, WorkList& finished);

// The work node of a socket's held datagram sends: writes them, and what was queued
// behind them.
void WriteHeld(System::Engine::WorkNode* node)
{
    auto* record = reinterpret_cast<SocketRecord*>(reinterpret_cast<char*>(node) - offsetof(SocketRecord, writeNode));
    std::lock_guard guard(record->lock);
    record->writeQueued = false;
    if (!record->open || !record->registration)
        return;
    WorkList finished;
    Drive(*record, record->sends, finished);
    System::Engine::Complete(record->registration, finished);
}

// Whether a datagram send posted now, with nothing queued before it, waits to be
// written with others (see the top of this file); queues the node that writes them if
// it is not queued yet.
bool HoldForWriting(SocketRecord& record, const PendingOperation& op)
{
    ::sockaddr_in to {};
    if (record.type != Values::SockDgram || !DestinationOf(op, to) || record.recentPeers == nullptr
        || !record.recentPeers->Took(to.sin_addr.s_addr, to.sin_port, op.length)
        || !System::Engine::OnOwnWorker(record.registration))
        return false;
    if (!record.writeQueued) {
        record.writeQueued = true;
        record.writeNode.run = &WriteHeld;
        WorkList node;
        node.PushBack(&record.writeNode);
        System::Engine::Complete(record.registration, node);
    }
    return true;
}

// Whether two datagram sends go to the same IPv4 address and port.
bool SameDestination(const PendingOperation& a, const PendingOperation& b)
{
    return a.to.sin_family == b.to.sin_family && a.to.sin_port == b.to.sin_port
        && std::memcmp(&a.to.sin_addr, &b.to.sin_addr, sizeof(a.to.sin_addr)) == 0;
}

// Writes queued datagram sends to the front's destination with one call: those to
// that peer among the next few queued leave together, in their order, and the others
// keep theirs. False when none was written so; the queue is then as it was.
bool WriteTogether(SocketRecord& record, OperationQueue& queue, WorkList& finished)
{
    const auto& front = *reinterpret_cast<PendingOperation*>(queue.Front());
    if (front.toValid == 0)
        return false;
    constexpr std::size_t MostLookedAt = 2 * MostDatagramsWrittenAtOnce;
    PendingOperation* same[MostDatagramsWrittenAtOnce];
    std::size_t sameCount = 0;
    std::size_t looked = 0;
    for (WorkList::Node* node = queue.Front();
         node != nullptr && looked < MostLookedAt && sameCount < MostDatagramsWrittenAtOnce;
         node = node->next, ++looked) {
        auto* op = reinterpret_cast<PendingOperation*>(node);
        if (op->kind == OperationKind::SendTo && op->toValid != 0 && SameDestination(*op, front))
            same[sameCount++] = op;
    }
    const std::size_t written = TrySendToMany(record, same, sameCount);
    if (written == 0)
        return false;
    // Those written are the first `written` of `same`; what lies between them stays, in
    // its order, in front of the rest.
    WorkList kept;
    for (std::size_t next = 0; next < written;) {
        WorkList::Node* node = queue.PopFront();
        if (node == &same[next]->node) {
            finished.PushBack(node);
            ++next;
        } else {
            kept.PushBack(node);
        }
    }
    kept.Splice(queue);
    queue.Splice(kept);
    return true;
}

int Post(SOCKET s, const PostArguments& args)
{
    if (args.overlapped == nullptr || args.routine != nullptr || args.buffers == nullptr || args.bufferCount != 1)
        return Fail(Values::WsaeInval);
    if (args.buffers[0].buf == nullptr && args.buffers[0].len > 0 && args.source == nullptr)
        return Fail(Values::WsaeFault);
    if (args.kind == OperationKind::SendTo
        && (args.to == nullptr || args.toLength < static_cast<int>(sizeof(sockaddr_in))))
        return Fail(Values::WsaeFault);
    if (args.kind == OperationKind::RecvFrom && args.from != nullptr
        && (args.fromLength == nullptr || *args.fromLength < static_cast<int>(sizeof(sockaddr_in))))
        return Fail(Values::WsaeFault);

    LockedSocket record(s);
    if (!record)
        return Fail(Values::WsaeNotSock);
    // Without a pool nothing would ever complete the operation.
    if (!record->registration)
        return Fail(Values::WsaeInval);

    auto* op = new (args.overlapped->Internal) PendingOperation {};
    op->node.run = &RunCompletion;
    op->completion = record->completion;
    op->kind = args.kind;
    op->buffer = args.buffers[0].buf;
    op->source = args.source;
    op->length = args.buffers[0].len;
    op->from = args.from;
    op->fromLength = args.fromLength;
    if (args.to != nullptr) {
        std::memcpy(&op->to, args.to, sizeof(op->to));
        op->toValid = 1;
    }

    const bool receiving = args.kind == OperationKind::Recv || args.kind == OperationKind::RecvFrom;
    OperationQueue& queue = receiving ? record->recvs : record->sends;
    // A stream receive whose socket had nothing a moment ago waits for the next edge
    // instead of asking again.
    const bool worthTrying = args.kind != OperationKind::Recv || record->mayBeReadable;
    // A receive whose socket had nothing a moment ago goes to the ring at once: the
    // worker's next turn submits it with everything else of that turn. A receive that
    // may find data reads at once, into the whole of its buffer, and a send writes at
    // once, as on epoll (handing every send to the ring saved its call but cost more in
    // latency than it gained); what would wait then goes to the ring.
    const bool inRing = queue.Empty() && !worthTrying && StartInRing(*record, *op);
    const bool tryNow = worthTrying || (receiving && record->engineTransfers);
    if (args.kind == OperationKind::SendTo && queue.Empty() && HoldForWriting(*record, *op)) {
        queue.PushBack(&op->node);
        return Fail(Values::WsaIoPending);
    }
    if (!inRing && queue.Empty() && tryNow && TryTransfer(*record, *op, false) == Attempt::Finished) {
        // A datagram cut to the receive buffer is delivered with its status; any other
        // failure at once means no completion comes, as at home (a datagram too large
        // to send among them).
        const bool truncatedReceive
            = args.kind == OperationKind::RecvFrom && op->status == static_cast<std::uint32_t>(Values::WsaeMsgSize);
        if (op->status != 0 && !truncatedReceive) {
            // The buffer a source gave for a receive that failed at once goes back:
            // no completion will free it.
            if (op->source != nullptr && op->buffer != nullptr)
                op->source->giveBack(args.overlapped, op->buffer);
            return Fail(static_cast<int>(op->status));
        }
        if (args.bytes != nullptr)
            *args.bytes = op->done;
        WorkList finished;
        finished.PushBack(&op->node);
        System::Engine::Complete(record->registration, finished);
        SetLastWsaError(0);
        return 0;
    }
    // A transfer that could not be done at once goes to the ring.
    if (!inRing && queue.Empty() && tryNow)
        StartInRing(*record, *op);
    queue.PushBack(&op->node);
    KeepFrontMoving(*record, queue);
    return Fail(Values::WsaIoPending);
}

// Runs the queue's transfers in order until one would block.
void Drive(SocketRecord& record, OperationQueue& queue, WorkList& finished)
{
    while (!queue.Empty()) {
        // The front stays in the queue until it finishes: a send written in pieces
        // keeps its place ahead of those posted after it.
        WorkList::Node* front = queue.Front();
        auto* op = reinterpret_cast<PendingOperation*>(front);
        // The kernel has it; its report moves the queue on.
        if (op->inRing)
            return;
        if (op->kind == OperationKind::RecvFrom && front->next != nullptr) {
            // Several datagram receives waiting: one call fills as many as it can.
            PendingOperation* ops[MostDatagramsAtOnce];
            std::size_t count = 0;
            for (WorkList::Node* node = front; node != nullptr && count < MostDatagramsAtOnce; node = node->next)
                ops[count++] = reinterpret_cast<PendingOperation*>(node);
            bool drained = false;
            const std::size_t done = TryRecvFromMany(record, ops, count, drained);
            for (std::size_t i = 0; i < done; ++i)
                finished.PushBack(queue.PopFront());
            if (drained)
                return;
            continue;
        }
        if (op->kind == OperationKind::SendTo && front->next != nullptr && WriteTogether(record, queue, finished))
            continue;
        if (TryTransfer(record, *op, true) == Attempt::WouldBlock)
            return;
        finished.PushBack(queue.PopFront());
    }
}

} // namespace

int WSARecv(SOCKET s, WSABUF* buffers, DWORD bufferCount, DWORD* bytesReceived, DWORD* flags, WSAOVERLAPPED* overlapped,
    LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine)
{
    if (flags != nullptr && *flags != 0)
        return Fail(Values::WsaeOpNotSupp);
    return Post(s, { OperationKind::Recv, buffers, bufferCount, bytesReceived, overlapped, completionRoutine });
}

int WSARecvWhenReadable(
    SOCKET s, ULONG length, const RecvBufferSource* source, DWORD* bytesReceived, WSAOVERLAPPED* overlapped)
{
    if (source == nullptr || source->take == nullptr || source->giveBack == nullptr)
        return Fail(Values::WsaeInval);
    // No buffer yet: the transfer asks the source for one once it has data to read.
    WSABUF descriptor { length, nullptr };
    PostArguments args { OperationKind::Recv, &descriptor, 1, bytesReceived, overlapped, nullptr };
    args.source = source;
    return Post(s, args);
}

int WSASend(SOCKET s, WSABUF* buffers, DWORD bufferCount, DWORD* bytesSent, DWORD flags, WSAOVERLAPPED* overlapped,
    LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine)
{
    if (flags != 0)
        return Fail(Values::WsaeOpNotSupp);
    return Post(s, { OperationKind::Send, buffers, bufferCount, bytesSent, overlapped, completionRoutine });
}

int WSARecvFrom(SOCKET s, WSABUF* buffers, DWORD bufferCount, DWORD* bytesReceived, DWORD* flags, sockaddr* from,
    int* fromLength, WSAOVERLAPPED* overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine)
{
    if (flags != nullptr && *flags != 0)
        return Fail(Values::WsaeOpNotSupp);
    PostArguments args { OperationKind::RecvFrom, buffers, bufferCount, bytesReceived, overlapped, completionRoutine };
    args.from = from;
    args.fromLength = fromLength;
    return Post(s, args);
}

int WSASendTo(SOCKET s, WSABUF* buffers, DWORD bufferCount, DWORD* bytesSent, DWORD flags, const sockaddr* to,
    int toLength, WSAOVERLAPPED* overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine)
{
    if (flags != 0)
        return Fail(Values::WsaeOpNotSupp);
    PostArguments args { OperationKind::SendTo, buffers, bufferCount, bytesSent, overlapped, completionRoutine };
    args.to = to;
    args.toLength = toLength;
    return Post(s, args);
}

namespace Engine {

void FinishAfterShutdown(SocketRecord& record)
{
    // From now on a receive never waits: it reads what is left, then the end.
    record.peerEnded = true;
    record.mayBeReadable = true;
    WorkList finished;
    Drive(record, record.recvs, finished);
    Drive(record, record.sends, finished);
    if (!finished.Empty())
        System::Engine::Complete(record.registration, finished);
}

void WriteHeldSends(SocketRecord& record, WorkList& finished)
{
    if (record.type == Values::SockDgram && record.writeQueued)
        Drive(record, record.sends, finished);
}

void HandleTransfer(void* tag, int result, const char* pooled, bool moreWaiting, WorkList& finished)
{
    auto* op = static_cast<PendingOperation*>(tag);
    // The slot outlives the socket; its lock guards the operation's marks.
    SocketRecord* record = SocketTable::Find(__atomic_load_n(&op->socket, __ATOMIC_ACQUIRE));
    std::lock_guard guard(record->lock);
    op->inRing = 0;
    if (op->orphaned) {
        // Closed, or detached from its pool, while the kernel had it: it completes now
        // as cancelled, and what was queued behind it after it.
        System::Engine::WorkNode* trailing = op->trailing;
        MarkCancelled(*op);
        finished.PushBack(&op->node);
        while (trailing != nullptr) {
            System::Engine::WorkNode* next = trailing->next;
            finished.PushBack(trailing);
            trailing = next;
        }
        return;
    }
    OperationQueue& queue = op->kind == OperationKind::Send ? record->sends : record->recvs;
    if (TakeEngineResult(*record, *op, result, pooled, moreWaiting) == Attempt::Finished) {
        finished.PushBack(queue.PopFront());
        if (queue.Empty())
            return;
        op = reinterpret_cast<PendingOperation*>(queue.Front());
    }
    // The rest of a send, or the next in the queue: to the ring again, or read and
    // written here until one would block. A receive that found no pooled buffer free
    // reads here at once rather than asking the ring again for one; should it still
    // have to wait, it goes back to the ring, whose buffers, all handed back within the
    // collection that took them, are there again by the time it is submitted.
    if (result == -ENOBUFS || !StartInRing(*record, *op)) {
        Drive(*record, queue, finished);
        KeepFrontMoving(*record, queue);
    }
}

void HandleReadiness(std::uint64_t token, unsigned int readiness, WorkList& finished)
{
    SocketRecord* record = SocketTable::Find(token);
    if (record == nullptr)
        return;
    std::lock_guard guard(record->lock);
    // A socket closed after the event was collected, or a slot that holds another
    // socket by now: the event is not for anything that still exists.
    if (record->handle != token || !record->open || !record->registration)
        return;
    using Halvrin::System::Engine::Readiness;
    if (readiness & (Readiness::Hangup | Readiness::Error))
        record->peerEnded = true;
    if (readiness & (Readiness::Readable | Readiness::Hangup | Readiness::Error)) {
        // Once the ring reads too, an edge may be for bytes that it has read already:
        // what the reads find tells whether more is there.
        if (!record->engineTransfers)
            record->mayBeReadable = true;
        Drive(*record, record->recvs, finished);
    }
    if (readiness & (Readiness::Writable | Readiness::Hangup | Readiness::Error))
        Drive(*record, record->sends, finished);
}

} // namespace Engine
} // namespace Halvrin::Platform::Sockets
