// The one door between the socket layer and the pool's engine on Linux: registration of
// a socket's descriptor with the poller of a pool, and the hand-over of the operations
// that finish on it. The socket layer includes this header and nothing else of the
// engine. The engine includes nothing of the socket layer: it reaches the sockets only
// through the SocketEvents that its pool is made with, so the dependency runs one way.
//
// A socket is registered with one worker of the pool, once, when it is bound; it leaves
// when it is closed or when its pool is destroyed. Its readiness is harvested by that
// worker (by another one while it is stalled in a callback), which runs
// SocketEvents::ready, and the operations it finishes go to that worker's queue
// (Complete), so that one socket's traffic stays on one thread.
//
// Behind this header is one pool (Pool.h) whose workers wait on pollers of one of two
// engines, chosen when the pool is made (Poller.h): epoll instances (engine/epoll) or
// io_uring rings with multishot polls (engine/uring). Both report readiness; the
// io_uring engine also carries out transfers that its own worker hands it
// (SubmitTransfer), which the socket layer otherwise does itself on readiness.
#pragma once

#include <cstdint>

#include "engine/TransferRequest.h"
#include "engine/WorkNode.h"

namespace Halvrin::System::Engine {

class Pool;

// The readiness bits the socket layer is told about (the engine's own, so that the
// socket layer needs no header of the poller).
enum Readiness : unsigned int {
    Readable = 1u << 0,
    Writable = 1u << 1,
    Hangup = 1u << 2,
    Error = 1u << 3,
};

// What a pool calls on the sockets registered with it, given when the pool is made.
// Both run on the pool's threads (detach also on the thread that destroys the pool).
struct SocketEvents {
    // Readiness for the socket registered under `token`: runs the transfers that it
    // allows and appends every operation that finished to `finished`. A token whose
    // socket was closed (or whose slot now holds another socket) is ignored.
    void (*ready)(std::uint64_t token, unsigned int readiness, WorkList& finished);
    // The pool is being destroyed with the socket still registered: the socket leaves
    // it (Deregister), appends its pending operations to `cancelled` with 0 bytes, and
    // later overlapped posts on it fail.
    void (*detach)(std::uint64_t token, WorkList& cancelled);
    // A transfer submitted with SubmitTransfer finished with `result` (bytes, or a
    // negative errno); `tag` is the request's. For a PooledRecv that read bytes,
    // `pooled` holds them until this returns. `moreWaiting`: the kernel said that the
    // socket had more to read after a receive (never said by kernels that do not
    // tell). Appends what finished to `finished`.
    void (*transferred)(void* tag, int result, const char* pooled, bool moreWaiting, WorkList& finished);
};

// Where a socket is registered: its pool and the worker whose poller holds its
// descriptor. Empty (no pool) while the socket is registered nowhere.
struct Registration {
    Pool* pool = nullptr;
    unsigned int worker = 0;

    explicit operator bool() const { return pool != nullptr; }
};

// Registers descriptor `fd` under `token` (the socket's handle, 32 bits) with the
// poller of one worker of the pool: worker `worker` modulo the thread count, or with
// AnyWorker the pool's next worker in turn. Edge-triggered, both directions, once.
// False, with errno set, when the poller refuses it; `registration` is then left empty.
// `streamTransfers`: every transfer of the socket is a stream receive or send. Where
// the worker's engine carries all of those out itself, the descriptor joins no poller
// (`polled` false): no readiness needs watching until a transfer waits for it after
// all, which ResumePolling then arms.
inline constexpr unsigned int AnyWorker = ~0u;
bool Register(Pool& pool, int fd, std::uint32_t token, Registration& registration, unsigned int worker,
    bool streamTransfers, bool& polled);

// Takes the descriptor off its poller (unless it left it already: `polled` false) and
// the pool's list of registered sockets, and empties `registration`. `closing`: the
// caller closes the descriptor right after.
void Deregister(Registration& registration, int fd, std::uint32_t token, bool closing, bool polled);

// Takes the descriptor off its poller, or puts it back (false, with errno set, when the
// poller refuses it), while it stays registered with the pool: its operations still
// complete through the registration's worker.
void StopPolling(const Registration& registration, int fd, std::uint32_t token);
bool ResumePolling(const Registration& registration, int fd, std::uint32_t token);

// Hands a transfer to the engine of the registration, to be carried out by the kernel
// and reported through SocketEvents::transferred: only on the io_uring engine, from any
// thread. The registration's own worker, while it is not stalled, puts it on its ring
// (submitted with the worker's next turn, with everything else it queued); from any
// other thread it is queued for the worker that collects that ring next, which is woken
// for it. False when it is not taken; the caller then does the transfer itself on
// readiness. `token` identifies it for a cancellation.
bool SubmitTransfer(const Registration& registration, const TransferRequest& request, std::uint64_t& token);
// Whether the registration's engine carries out transfers at all (SubmitTransfer can
// take one): a caller that is told no need not prepare a request.
bool TakesTransfers(const Registration& registration);
// Cancels a transfer still in the kernel, from any thread; its report still comes.
void CancelTransfer(const Registration& registration, std::uint64_t token);

// Closes the descriptor of a socket whose transfers were just cancelled
// (CancelTransfer) once the engine has submitted what it holds of them: true when the
// engine takes it, false when the caller is to close it now.
bool CloseAfterSubmission(const Registration& registration, int fd);

// Hands finished operations (the list is emptied) to the worker of the registration.
void Complete(const Registration& registration, WorkList& finished);

// Whether the calling thread is the registration's own worker and not stalled in a
// callback: work it queues now runs on this thread once the callback returns.
bool OnOwnWorker(const Registration& registration);

} // namespace Halvrin::System::Engine
