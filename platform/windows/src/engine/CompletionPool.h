// The thread pool behind ThreadPool::_Handle on Windows: worker threads around one I/O
// completion port of the pool's own.
//
// Sockets bound to the pool are associated with the port, their completion function
// as the key, so a finished operation reaches a worker as a packet that names the
// function and the OVERLAPPED record. Work items are packets posted to the port with
// the work key. The port hands packets out first in, first out, to whichever worker
// waits, and lets a worker that blocks in a callback be replaced by another, so a
// callback that blocks stalls only its own thread.
//
// The pool counts what it still owes a call for: work items queued and overlapped
// operations posted on its sockets (the socket calls of Halvrin.System count them,
// see engine/Registration.h) and not yet completed. Destruction waits for that count to
// reach 0 before it stops the workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

#if !defined(WIN32_LEAN_AND_MEAN)
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>

namespace Halvrin::System::Engine {

using Completion = void (*)(unsigned int status, unsigned int bytes, void* context);

class CompletionPool {
public:
    // Throws std::system_error when the port or the threads cannot be made.
    explicit CompletionPool(unsigned int threadCount);
    ~CompletionPool();

    CompletionPool(const CompletionPool&) = delete;
    CompletionPool& operator=(const CompletionPool&) = delete;

    static void* operator new(std::size_t size);
    static void operator delete(void* memory);

    // Queues fn(a, b, context). False once the pool is stopping or when the packet
    // cannot be posted; fn then never runs.
    bool QueueWork(Completion fn, unsigned int a, unsigned int b, void* context);

    // Associates the socket's handle with the port, `completion` as its key. False
    // (with the system's error set) when the pool is being destroyed or the handle
    // cannot be associated.
    bool Associate(HANDLE socket, Completion completion);

    // An overlapped operation is about to be posted on one of the pool's sockets, or
    // one that was counted will not complete after all (its post failed).
    void OperationPosted() { outstanding_.fetch_add(1, std::memory_order_relaxed); }
    void OperationNotPosted() { Finished(); }

    bool Accepting() const { return state_.load(std::memory_order_acquire) == State::Running; }
    unsigned int ThreadCount() const { return workerCount_; }
    bool IsWorkerThread() const;

    // Destroys the pool as the exported DestroyHandle does. On one of the pool's own
    // workers, the rest of the destruction is left to the pool's workers: the one that
    // ends the last operation or work item owed, that worker's callback included,
    // finishes it and then ends its own thread.
    static void Destroy(CompletionPool* pool);

private:
    enum class State { Running, Draining, Stopping };

    static DWORD WINAPI WorkerEntry(void* pool);
    void WorkerLoop();
    // Stops every worker but `self` (null for none), waits for them to end and closes
    // every worker's handle, `self`'s included.
    void JoinWorkers(HANDLE self);
    void Finished();
    // Cancels what is pending on the sockets still bound to the pool; refuses binds.
    void BeginDrain();
    // Waits until nothing is owed any more, stops and joins the workers, frees the pool.
    void FinishDestruction();
    void WaitUntilNothingOutstanding();
    // On a worker, once nothing is owed to a pool that a worker destroys: stops and
    // joins the other workers and frees the pool. False when something is owed again
    // or another worker finishes.
    bool TryFinishOnWorker();

    HANDLE port_ = nullptr;
    HANDLE nothingOutstanding_ = nullptr; // auto-reset; set when the count drops to 0 while destroying
    // Threads of the system's own rather than std::thread: a worker that has ended its
    // last callback ends at once, with no thread library's bookkeeping after it that a
    // process exit could cut short halfway.
    HANDLE* workers_ = nullptr;
    unsigned int workerCount_ = 0;
    alignas(64) std::atomic<State> state_ { State::Running };
    alignas(64) std::atomic<long> outstanding_ { 0 };
    std::atomic<bool> destroyedByWorker_ { false };
    std::atomic<bool> finisherChosen_ { false };
};

} // namespace Halvrin::System::Engine
