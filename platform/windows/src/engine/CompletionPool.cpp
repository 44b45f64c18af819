#include "engine/CompletionPool.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "System/MPHeap.h"
#include "engine/CompletionStatus.h"
#include "engine/Registration.h"
#include "heap/HeapCore.h"

namespace Halvrin::System::Engine {
namespace {

// Packet keys. A socket's key is its completion function, which is never null and
// never 1, so neither key can be a socket's.
constexpr ULONG_PTR WorkKey = 0;
constexpr ULONG_PTR StopKey = 1;
// Nothing is owed any more to a pool that one of its own workers is destroying: the
// worker that takes this packet may finish the destruction.
constexpr ULONG_PTR NothingOwedKey = 2;

thread_local const CompletionPool* currentPool = nullptr;

// A queued work item; the packet's OVERLAPPED address is the item's.
struct WorkItem {
    Completion function;
    unsigned int a;
    unsigned int b;
    void* context;
};

std::system_error LastSystemError(const char* what)
{
    return std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

void RunSafely(Completion function, unsigned int a, unsigned int b, void* context)
{
    try {
        function(a, b, context);
    } catch (...) {
        // An exception that a callback let out has nowhere to go on a pool thread. The
        // operation has completed and its record is gone; the worker carries on.
    }
}

} // namespace

CompletionPool::CompletionPool(unsigned int threadCount)
{
    if (threadCount == 0)
        threadCount = std::max(1u, std::thread::hardware_concurrency());

    // As many threads may run at once as the pool has: the pool's size is its
    // caller's choice, not the port's.
    port_ = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, threadCount);
    if (port_ == nullptr)
        throw LastSystemError("CreateIoCompletionPort");
    nothingOutstanding_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (nothingOutstanding_ == nullptr) {
        const std::system_error error = LastSystemError("CreateEvent");
        ::CloseHandle(port_);
        throw error;
    }

    workers_ = static_cast<HANDLE*>(
        ::VirtualAlloc(nullptr, threadCount * sizeof(HANDLE), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (workers_ == nullptr) {
        const std::system_error error = LastSystemError("VirtualAlloc");
        ::CloseHandle(nothingOutstanding_);
        ::CloseHandle(port_);
        throw error;
    }
    for (; workerCount_ < threadCount; ++workerCount_) {
        HANDLE worker = ::CreateThread(nullptr, 0, &CompletionPool::WorkerEntry, this, 0, nullptr);
        if (worker == nullptr) {
            const std::system_error error = LastSystemError("CreateThread");
            state_.store(State::Stopping, std::memory_order_release);
            JoinWorkers(nullptr);
            ::VirtualFree(workers_, 0, MEM_RELEASE);
            ::CloseHandle(nothingOutstanding_);
            ::CloseHandle(port_);
            throw error;
        }
        workers_[workerCount_] = worker;
    }
}

CompletionPool::~CompletionPool()
{
    ::VirtualFree(workers_, 0, MEM_RELEASE);
    ::CloseHandle(nothingOutstanding_);
    ::CloseHandle(port_);
}

// The pool's own memory, and its list of workers, are the system's pages rather than
// the heap's: the worker that finishes a destruction frees them last, and a process
// that exits meanwhile kills that worker in a system call, never inside a heap lock
// that the exit's own clean-up would then wait for.
void* CompletionPool::operator new(std::size_t size)
{
    void* memory = ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (memory == nullptr)
        throw std::bad_alloc();
    return memory;
}

void CompletionPool::operator delete(void* memory)
{
    if (memory != nullptr)
        ::VirtualFree(memory, 0, MEM_RELEASE);
}

DWORD WINAPI CompletionPool::WorkerEntry(void* pool)
{
    static_cast<CompletionPool*>(pool)->WorkerLoop();
    return 0;
}

void CompletionPool::JoinWorkers(HANDLE self)
{
    for (unsigned int i = 0; i < workerCount_; ++i) {
        if (workers_[i] != self)
            ::PostQueuedCompletionStatus(port_, 0, StopKey, nullptr);
    }
    for (unsigned int i = 0; i < workerCount_; ++i) {
        if (workers_[i] != self)
            ::WaitForSingleObject(workers_[i], INFINITE);
        ::CloseHandle(workers_[i]);
    }
}

bool CompletionPool::IsWorkerThread() const
{
    return currentPool == this;
}

bool CompletionPool::QueueWork(Completion fn, unsigned int a, unsigned int b, void* context)
{
    // Counted before the state is looked at: a destruction that has seen the count at
    // 0 and then stops the pool makes this look see Stopping and take the count back.
    outstanding_.fetch_add(1, std::memory_order_seq_cst);
    if (state_.load(std::memory_order_seq_cst) == State::Stopping) {
        Finished();
        return false;
    }
    // Items come from the small-object heap: its caches make the allocation on one
    // thread and the free on another cheap.
    void* memory = MPHeap::Alloc(nullptr, sizeof(WorkItem));
    if (memory == nullptr) {
        Finished();
        return false;
    }
    auto* item = new (memory) WorkItem { fn, a, b, context };
    if (!::PostQueuedCompletionStatus(port_, 0, WorkKey, reinterpret_cast<OVERLAPPED*>(item))) {
        MPHeap::Free(nullptr, item);
        Finished();
        return false;
    }
    return true;
}

bool CompletionPool::Associate(HANDLE socket, Completion completion)
{
    if (!Accepting()) {
        ::SetLastError(ERROR_INVALID_STATE);
        return false;
    }
    return ::CreateIoCompletionPort(socket, port_, reinterpret_cast<ULONG_PTR>(completion), 0) == port_;
}

void CompletionPool::Finished()
{
    if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) != 1
        || state_.load(std::memory_order_acquire) == State::Running)
        return;
    if (destroyedByWorker_.load(std::memory_order_acquire))
        ::PostQueuedCompletionStatus(port_, 0, NothingOwedKey, nullptr);
    else
        ::SetEvent(nothingOutstanding_);
}

namespace {

// How long a worker waits with free heap slots in its cache before it gives them back.
constexpr DWORD IdleBeforeCacheReleaseMs = 2;

} // namespace

void CompletionPool::WorkerLoop()
{
    currentPool = this;
    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        // A worker that has had nothing to do for a while gives the free slots of its
        // heap cache back, so that the slabs of what it freed can become empty and
        // leave the process; after that it waits for as long as it takes.
        const bool holdsCache = HeapCore::ThreadCacheHoldsSlots();
        const BOOL succeeded = ::GetQueuedCompletionStatus(
            port_, &bytes, &key, &overlapped, holdsCache ? IdleBeforeCacheReleaseMs : INFINITE);
        if (overlapped == nullptr && !succeeded && holdsCache && ::GetLastError() == WAIT_TIMEOUT) {
            HeapCore::ReleaseThreadCache();
            continue;
        }
        if (overlapped == nullptr) {
            // No packet: the port failed (it is never closed while workers run), or
            // the pool stops, or a worker's destruction of the pool may be finished.
            if (succeeded && key == StopKey)
                break;
            if (succeeded && key == NothingOwedKey && TryFinishOnWorker()) {
                // The pool is gone; this thread ends without touching it.
                currentPool = nullptr;
                return;
            }
            continue;
        }
        if (key == WorkKey) {
            auto* item = reinterpret_cast<WorkItem*>(overlapped);
            const WorkItem copy = *item;
            MPHeap::Free(nullptr, item);
            RunSafely(copy.function, copy.a, copy.b, copy.context);
        } else {
            // A failed operation (a reset, a cancellation by closesocket or by the
            // pool's destruction) reports its socket error and 0 bytes. A datagram
            // longer than its receive completes with ERROR_MORE_DATA and the bytes
            // that fit: it arrives cut to the receive's size, with WSAEMSGSIZE, as
            // the socket layer delivers it on Linux. The library takes the bytes and
            // leaves the status alone.
            const DWORD error = succeeded ? ERROR_SUCCESS : ::GetLastError();
            const bool delivered = succeeded || error == ERROR_MORE_DATA;
            RunSafely(reinterpret_cast<Completion>(key), succeeded ? 0u : SocketErrorOf(error),
                delivered ? static_cast<unsigned int>(bytes) : 0u, overlapped);
        }
        Finished();
    }
    currentPool = nullptr;
}

void CompletionPool::BeginDrain()
{
    state_.store(State::Draining, std::memory_order_seq_cst);
    // Sockets still bound lose the pool: what is pending on them is cancelled and
    // completes, with 0 bytes, through the port while the workers still run; later
    // posts on them fail instead of reaching a pool that is gone.
    for (Bindings::SocketHandle socket : Bindings::DetachAll(this))
        ::CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
}

void CompletionPool::WaitUntilNothingOutstanding()
{
    while (outstanding_.load(std::memory_order_seq_cst) != 0)
        ::WaitForSingleObject(nothingOutstanding_, INFINITE);
}

bool CompletionPool::TryFinishOnWorker()
{
    if (outstanding_.load(std::memory_order_seq_cst) != 0)
        return false;
    state_.store(State::Stopping, std::memory_order_seq_cst);
    // A work item counted just before the pool stopped is still queued: it runs, and
    // its end posts the packet again.
    if (outstanding_.load(std::memory_order_seq_cst) != 0)
        return false;
    // Several of these packets may be taken at once; one worker finishes.
    if (finisherChosen_.exchange(true, std::memory_order_acq_rel))
        return false;
    // Every other worker stops and is joined. This one cannot join itself: its handle
    // is closed and its thread ends as soon as this returns, having nothing left to do.
    HANDLE self = nullptr;
    for (unsigned int i = 0; i < workerCount_; ++i) {
        if (::GetThreadId(workers_[i]) == ::GetCurrentThreadId())
            self = workers_[i];
    }
    JoinWorkers(self);
    delete this;
    return true;
}

void CompletionPool::FinishDestruction()
{
    WaitUntilNothingOutstanding();
    state_.store(State::Stopping, std::memory_order_seq_cst);
    // A work item counted just before the pool stopped is still queued and run.
    WaitUntilNothingOutstanding();
    JoinWorkers(nullptr);
    delete this;
}

void CompletionPool::Destroy(CompletionPool* pool)
{
    if (pool == nullptr)
        return;
    if (!pool->IsWorkerThread()) {
        pool->BeginDrain();
        pool->FinishDestruction();
        return;
    }
    // On a worker: that worker's callback is still counted, so the count cannot reach
    // 0 before it returns. The workers, this one included, go on running what is still
    // owed; whichever of them ends the last of it finishes the destruction, so no
    // thread of the pool's outlives it.
    pool->destroyedByWorker_.store(true, std::memory_order_seq_cst);
    pool->BeginDrain();
}

} // namespace Halvrin::System::Engine
