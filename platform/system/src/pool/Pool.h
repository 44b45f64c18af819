// The thread pool behind ThreadPool::_Handle: worker threads around one epoll
// instance, and a queue of ready work per worker.
//
// A worker runs what is in its own queue first, then takes work from the others'
// queues, then waits in epoll_wait. Readiness comes in batches: the worker that
// harvests a batch does the transfers, runs one finished operation itself and queues
// the rest, waking an idle worker, so that a callback that blocks holds up only its
// own thread. Work that a worker queues goes to its own queue (no pool-wide lock);
// work queued from other threads is spread over the queues in turn.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "pool/WorkNode.h"

namespace Halvrin::System::Engine {

class Pool {
public:
    // Throws std::system_error when the epoll instance or the threads cannot be made.
    explicit Pool(unsigned int threadCount);
    ~Pool(); // runs the destruction steps unless they have run already

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Queues ready work. False once the pool is stopping.
    bool Submit(WorkNode* node);
    // Queues a list of ready work (the list is emptied).
    void Submit(WorkList& nodes);

    int EpollFd() const { return epollFd_; }
    bool Accepting() const { return state_.load(std::memory_order_acquire) == State::Running; }

    // The sockets bound to the pool, so that destruction can take them off it.
    void Track(std::uint32_t socket);
    void Forget(std::uint32_t socket);

    unsigned int ThreadCount() const { return static_cast<unsigned int>(workers_.size()); }
    bool IsWorkerThread() const;

    // Destroys the pool as the exported DestroyHandle does. On one of the pool's own
    // workers, the destruction is finished by that worker once its callback returns.
    static void Destroy(Pool* pool);

private:
    enum class State { Running, Draining, Stopping };

    struct alignas(64) Worker {
        Pool* pool = nullptr;
        unsigned int index = 0;
        std::mutex lock;
        WorkList queue; // guarded by lock
        std::atomic<bool> queued{false}; // whether queue holds work; read without the lock as a hint
        std::thread thread;
    };

    void WorkerLoop(Worker& self);
    WorkNode* TakeWork(Worker& self);
    void RunNode(WorkNode* node);
    // Waits for readiness at most `timeoutMs` (-1: no limit), does the transfers, queues
    // what finished and returns one finished operation for the caller to run. `woken`
    // tells whether the wake-up descriptor was among the events (and was read).
    WorkNode* Harvest(Worker& self, int timeoutMs, bool& woken);
    void WakeOne();
    void Push(Worker& target, WorkList& nodes);
    bool AllQueuesEmpty();
    bool AnyQueued() const;
    int IdleWorkers();
    Worker* QueueForOutsideThread();

    // Destruction, in order: drain (cancel the bound sockets' operations and run all
    // queued work until nothing is left), then stop and join the workers.
    void Drain(Worker* caller);
    void StopAndJoin(Worker* caller);
    bool ParkWhileDraining();

    void SignalStop();
    void CloseDescriptors();

    int epollFd_ = -1;
    int wakeFd_ = -1;
    int stopFd_ = -1;
    std::vector<Worker*> workers_;
    // Each on a cache line of its own: state_ is read on every submission, idle_ and
    // wakePending_ change as workers come and go, and none should slow the others.
    alignas(64) std::atomic<State> state_{State::Running};
    alignas(64) std::atomic<int> idle_{0};
    alignas(64) std::atomic<bool> wakePending_{false};
    alignas(64) std::atomic<bool> destroyOnExit_{false};
    Worker* destroyer_ = nullptr; // the worker that finishes a destruction asked for on it

    std::mutex drainLock_;
    std::condition_variable drainChanged_;
    unsigned int parked_ = 0; // guarded by drainLock_

    std::mutex trackLock_;
    std::unordered_set<std::uint32_t> tracked_; // guarded by trackLock_
};

} // namespace Halvrin::System::Engine
