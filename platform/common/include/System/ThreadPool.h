// The thread pool and its completion engine.
//
// A pool is what a completion port with bound callbacks is on the home platform:
// sockets are bound to it, overlapped operations posted on them complete through it,
// and work items run on it. Whatever its inside, a pool guarantees:
//
//  1. After a socket is bound, every overlapped operation posted on it completes
//     exactly once, on a pool thread, by a call of the bound function with the bytes
//     transferred (0 for failure, end of stream or cancellation) and the record's
//     OVERLAPPED address.
//  2. A post never completes inside the posting call, even when the data is already
//     there: the completion always arrives through the pool, on a pool thread.
//  3. Several receives (or sends) outstanding on one socket take the stream's bytes
//     in the order in which they were posted.
//  4. Closing a socket completes every operation still pending on it with 0 bytes,
//     promptly. No completion, readiness or system call ever reaches a record or a
//     socket through a descriptor number that has been reused.
//  5. Work items run on pool threads, once each. Completions and work items of
//     different sockets run in parallel; a callback that blocks stalls only its own
//     thread.
//  6. Each operation costs O(1): no pool-wide lock, no list walk and no allocation
//     beyond the record on the paths that every byte takes. Readiness is collected
//     in batches.
//  7. Destroying the pool runs what is queued, then stops and joins its threads.
//  8. A send posted while the socket's buffer has room is written into it at once,
//     on the posting thread; only its completion waits for the pool.
#pragma once

#include "System/Export.h"

namespace Halvrin::System::Threading::ThreadPool {

struct _Handle;

// The function that completions and work items call: (status, bytes, context).
// For a completion, context is the OVERLAPPED address; status is 0 on success and a
// socket error code otherwise.
using Callback = void (*)(unsigned int, unsigned int, void*);

// A new pool with `threadCount` workers; 0 means one per processor. Null on failure.
HALVRIN_SYSTEM_API _Handle* CreateHandle(unsigned int threadCount);

// Runs what is still queued, completes every operation still pending on sockets bound
// to the pool with 0 bytes, stops and joins the workers, frees the pool. Null is
// accepted. Every user of the pool is destroyed first. Called on one of the pool's
// own workers, it finishes the destruction after that worker's callback returns.
HALVRIN_SYSTEM_API void DestroyHandle(_Handle* pool);

// Runs fn(a, b, context) once, later, on a pool thread. False when the pool is null,
// is being destroyed, or cannot take the item; fn then never runs.
HALVRIN_SYSTEM_API bool QueueWorkItem(
    _Handle* pool, void (*const& fn)(unsigned int, unsigned int, void*), unsigned int a, unsigned int b, void* context);

// Binds a socket (a SOCKET of the socket layer, passed as void*) to the pool: every
// overlapped operation posted on it from now on completes by a pool thread calling
// fn(status, bytes, overlapped). False for a null pool, an invalid socket, or a socket
// already bound.
HALVRIN_SYSTEM_API bool BindCompletionCallback(
    _Handle* pool, void* socket, void (*const& fn)(unsigned int, unsigned int, void*));

// Binds as BindCompletionCallback does, to the pool's worker `thread` modulo its
// thread count: that worker harvests the socket's readiness and runs its completions
// (another one while it is stalled in a callback), so that sockets bound to different
// workers are served in parallel. A pool whose threads share one completion queue
// binds as BindCompletionCallback, whatever `thread` is.
HALVRIN_SYSTEM_API bool BindCompletionCallbackToThread(
    _Handle* pool, void* socket, unsigned int thread, void (*const& fn)(unsigned int, unsigned int, void*));

// The number of worker threads of the pool (0 for null).
HALVRIN_SYSTEM_API unsigned int GetThreadCount(_Handle* pool);

// Whether the calling thread is one of the pool's workers.
HALVRIN_SYSTEM_API bool IsPoolThread(_Handle* pool);

// Holds back the wake-ups that the calling thread's hand-overs to `pool` would give
// its idle workers, until the matching ReleaseWakes, which wakes each worker that was
// given work meanwhile once. The work itself is queued as usual, and a busy worker
// takes it as usual; an idle one waits for the release. For a thread that hands over
// a great many operations in a row (an owner closing thousands of links), so that the
// workers wake once per stretch instead of once per operation: release soon, and call
// nothing in between that waits for the pool. Holds nest; a thread holds one pool at
// a time, and a hold of another pool meanwhile does nothing. Null does nothing. Where
// the system wakes the workers itself, both do nothing.
HALVRIN_SYSTEM_API void HoldWakes(_Handle* pool);
HALVRIN_SYSTEM_API void ReleaseWakes(_Handle* pool);

} // namespace Halvrin::System::Threading::ThreadPool
