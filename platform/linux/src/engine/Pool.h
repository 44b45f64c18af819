// The thread pool behind ThreadPool::_Handle: worker threads, each with a poller (an
// epoll instance or an io_uring ring, see Poller.h) and a queue of ready work of its own.
//
// A socket is bound to one worker: its descriptor joins that worker's poller,
// whose readiness only that worker harvests, and completions of posts made outside the
// pool go to that worker's queue. Work that a worker queues goes to its own queue and
// wakes no one. A link's traffic so stays on one thread, with no hand-over between
// threads on the way.
//
// A worker runs what is in its own queue, harvests its poller when the queue is
// empty (and every so often when it is not), and waits there when there is nothing.
// Readiness comes in batches: the harvesting worker does the transfers, runs one
// finished operation at once and queues the rest behind it.
//
// A callback that blocks must stall only its own thread, so a monitor thread looks at
// the workers every few milliseconds (see StallMonitor.cpp). A worker found in the same
// callback as on the monitor's previous look is stalled: another worker, its host,
// takes over its queue, and the stalled worker's poller is nested in the host's, so
// that the host harvests it too. The worker takes its own back when the callback
// returns. The monitor sleeps once every worker has been waiting for readiness for a
// while.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "engine/Poller.h"
#include "engine/Registration.h"
#include "threading/ShortLock.h"

namespace Halvrin::System::Engine {

class Pool {
public:
    // Throws std::system_error when the pollers or the threads cannot be made.
    // `sockets` is what the pool calls on the sockets registered with it.
    Pool(unsigned int threadCount, const SocketEvents& sockets, EngineKind engine);
    ~Pool(); // runs the destruction steps unless they have run already

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Queues ready work. False once the pool is stopping.
    bool Submit(WorkNode* node);
    // Queues a list of ready work (the list is emptied). On a worker of the pool the
    // work goes to that worker's queue; from anywhere else to the queue of worker
    // `preferred` (the worker of the socket the work belongs to), or, for work of no
    // socket, to one chosen by the submitting thread.
    void Submit(WorkList& nodes, unsigned int preferred = NoPreference);
    static constexpr unsigned int NoPreference = ~0u;

    // The worker a socket being bound now is given: the next in turn.
    unsigned int ChooseWorker();
    Poller& PollerOf(unsigned int worker) const { return *workers_[worker]->poller; }
    EngineKind Engine() const { return engine_; }
    bool Accepting() const { return state_.load(std::memory_order_acquire) == State::Running; }

    // The sockets registered with the pool, so that destruction can take them off it.
    void Track(std::uint32_t socket);
    void Forget(std::uint32_t socket);

    unsigned int ThreadCount() const { return static_cast<unsigned int>(workers_.size()); }

    // The exported HoldWakes and ReleaseWakes, for the calling thread.
    void HoldWakes();
    void ReleaseWakes();
    bool IsWorkerThread() const;
    // Whether the calling thread is worker `index` of this pool.
    bool IsWorker(unsigned int index) const;
    // Whether the calling thread is worker `index` and not stalled in its callback: one
    // that submits what it queues on its poller with its next turn.
    bool SubmitsOwnRing(unsigned int index) const;

    // Destroys the pool as the exported DestroyHandle does. On one of the pool's own
    // workers, the destruction is finished by that worker once its callback returns.
    static void Destroy(Pool* pool);

private:
    enum class State { Running, Draining, Stopping };
    static constexpr unsigned int NoHost = ~0u;

    struct alignas(64) Worker {
        Pool* pool = nullptr;
        unsigned int index = 0;
        std::unique_ptr<Poller> poller;
        int wakeFd = -1;
        std::thread thread;

        Threading::Internal::ShortLock lock;
        WorkList queue; // guarded by lock
        std::atomic<bool> queued { false }; // whether queue holds work; read without the lock as a hint

        // Written by the worker alone. runs is odd while a callback runs and counts up
        // by one as each callback starts and ends: a monitor that sees the same odd
        // value twice knows that one callback has run all the time in between.
        std::atomic<std::uint64_t> runs { 0 };
        std::atomic<bool> idle { false }; // waiting in its poller with an empty queue
        std::atomic<bool> wakePending { false };
        // How long the worker looks for more work before it sleeps (see
        // LookBeforeSleeping); written by the worker alone.
        unsigned int lookBeforeSleepUs = 0;
        // Set by the monitor while the worker is stalled; host is the worker that took
        // it over. Both guarded by monitorLock_ for writing.
        std::atomic<bool> stalled { false };
        std::atomic<unsigned int> host { NoHost };
    };

    void WorkerLoop(Worker& self);
    WorkNode* TakeWork(Worker& self);
    WorkNode* TakeFrom(Worker& worker);
    void RunNode(Worker& self, WorkNode* node);
    // Waits for readiness on the worker's poller at most `timeoutMs` (-1: no
    // limit), does the transfers, queues what finished and returns one finished
    // operation for the caller to run.
    WorkNode* Harvest(Worker& self, int timeoutMs);
    // Looks at the worker's queue and poller without waiting for a short while before
    // it goes to sleep; the work found, or null. The while grows back to its longest
    // each time it finds work and halves each time it does not.
    WorkNode* LookBeforeSleeping(Worker& self);
    // Collects the events of one poller: the worker's own, or one nested in it by a
    // stalled worker (`depth` counts those steps).
    void Collect(Poller& poller, int timeoutMs, int depth, WorkList& finished);
    void Dispatch(Poller& poller, const PollEvent* events, int count, int depth, WorkList& finished);
    void DeliverTransfer(Poller& poller, const PollEvent& event, WorkList& finished);
    bool TransfersInFlight() const; // of any worker's poller
    void Wake(Worker& worker);
    void WakeFor(Worker& target);
    // Whether the calling thread holds this pool's wake-ups; the wake-up of `target` is
    // then noted for the release instead.
    bool WakeHeld(const Worker& target);
    void Push(Worker& target, WorkList& nodes);
    bool AllQueuesEmpty();
    Worker* QueueForOutsideThread();

    // The monitor (StallMonitor.cpp).
    void MonitorLoop();
    void LookForStalls(std::vector<std::uint64_t>& lastRuns);
    void PlaceStalled();
    void ReleaseStalled(Worker& worker); // monitorLock_ held
    void Reclaim(Worker& self);
    bool AllWaiting(); // every worker waiting for readiness, none stalled
    bool MonitorMayPark();
    void WakeMonitor();
    void StopMonitor();

    // Destruction, in order: drain (cancel the bound sockets' operations and run all
    // queued work until nothing is left), then stop and join the workers.
    void Drain(Worker* caller);
    void StopAndJoin(Worker* caller);
    bool ParkWhileDraining(Worker& self);

    void SignalStop();
    void CloseDescriptors();
    void NotifyDrainIfStopping();
    void WaitForOutsideSubmits() const;

    static void WakeOwner(void* worker);

    const SocketEvents sockets_;
    const EngineKind engine_;
    int stopFd_ = -1;
    std::vector<Worker*> workers_;
    // Each on a cache line of its own: state_ and stalledCount_ are read on every
    // submission and every empty queue, and change rarely.
    alignas(64) std::atomic<State> state_ { State::Running };
    alignas(64) std::atomic<unsigned int> stalledCount_ { 0 };
    alignas(64) std::atomic<bool> destroyOnExit_ { false };
    // Submissions from threads outside the pool still inside Submit.
    alignas(64) std::atomic<unsigned int> outsideSubmits_ { 0 };
    std::atomic<unsigned int> nextBinding_ { 0 };
    Worker* destroyer_ = nullptr; // the worker that finishes a destruction asked for on it

    std::mutex drainLock_;
    std::condition_variable drainChanged_;
    unsigned int parked_ = 0; // guarded by drainLock_

    std::mutex trackLock_;
    std::unordered_set<std::uint32_t> tracked_; // guarded by trackLock_

    alignas(64) std::atomic<bool> monitorParked_ { false };
    std::mutex monitorLock_;
    std::condition_variable monitorChanged_;
    bool monitorStop_ = false; // guarded by monitorLock_
    std::thread monitor_;
};

} // namespace Halvrin::System::Engine
