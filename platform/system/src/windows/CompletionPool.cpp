#include "windows/CompletionPool.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "System/MPHeap.h"
#include "windows/CompletionStatus.h"
#include "windows/SocketBindings.h"

namespace Halvrin::System::Engine {
namespace {

// Packet keys. A socket's key is its completion function, which is never null and
// never 1, so neither key can be a socket's.
constexpr ULONG_PTR WorkKey = 0;
constexpr ULONG_PTR StopKey = 1;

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

    try {
        workers_.reserve(threadCount);
        for (unsigned int i = 0; i < threadCount; ++i)
            workers_.emplace_back([this] { WorkerLoop(); });
    } catch (...) {
        state_.store(State::Stopping, std::memory_order_release);
        for (std::size_t i = 0; i < workers_.size(); ++i)
            ::PostQueuedCompletionStatus(port_, 0, StopKey, nullptr);
        for (std::thread& worker : workers_)
            worker.join();
        ::CloseHandle(nothingOutstanding_);
        ::CloseHandle(port_);
        throw;
    }
}

CompletionPool::~CompletionPool()
{
    ::CloseHandle(nothingOutstanding_);
    ::CloseHandle(port_);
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
    if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) == 1
        && state_.load(std::memory_order_acquire) != State::Running)
        ::SetEvent(nothingOutstanding_);
}

void CompletionPool::WorkerLoop()
{
    currentPool = this;
    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL succeeded = ::GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, INFINITE);
        if (overlapped == nullptr) {
            // No packet: the port failed (it is never closed while workers run), or
            // the pool stops.
            if (succeeded && key == StopKey)
                break;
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
            // longer than its receive is no failure here: it arrives cut to the
            // receive's size, as the socket layer delivers it on Linux.
            const DWORD error = succeeded ? ERROR_SUCCESS : ::GetLastError();
            const bool delivered = succeeded || error == ERROR_MORE_DATA;
            RunSafely(reinterpret_cast<Completion>(key), delivered ? 0u : SocketErrorOf(error),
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

void CompletionPool::FinishDestruction()
{
    WaitUntilNothingOutstanding();
    state_.store(State::Stopping, std::memory_order_seq_cst);
    // A work item counted just before the pool stopped is still queued and run.
    WaitUntilNothingOutstanding();
    for (std::size_t i = 0; i < workers_.size(); ++i)
        ::PostQueuedCompletionStatus(port_, 0, StopKey, nullptr);
    for (std::thread& worker : workers_)
        worker.join();
    delete this;
}

void CompletionPool::Destroy(CompletionPool* pool)
{
    if (pool == nullptr)
        return;
    pool->BeginDrain();
    if (!pool->IsWorkerThread()) {
        pool->FinishDestruction();
        return;
    }
    // On a worker: that worker's callback is still counted, so the thread below waits
    // for it to return, while the workers, this one included, go on running what is
    // still owed. If no thread can be made, the worker cannot wait for itself and the
    // pool is left running its last work.
    try {
        std::thread([pool] { pool->FinishDestruction(); }).detach();
    } catch (const std::system_error&) { }
}

} // namespace Halvrin::System::Engine
