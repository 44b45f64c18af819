#include "engine/Pool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <system_error>
#include <thread>

#include <sys/eventfd.h>
#include <unistd.h>

#include "engine/PoolTokens.h"
#include "heap/HeapCore.h"

namespace Halvrin::System::Engine {
namespace {

constexpr int HarvestBatch = 64;
// A worker that keeps finding queued work still looks at readiness this often, so
// that a busy worker does not starve its sockets.
constexpr unsigned int RunsBetweenHarvests = 64;
// A worker harvesting a stalled worker's poller may find a third one nested in it
// while the monitor moves them; deeper nesting never happens.
constexpr int MostNestedHarvests = 2;
// How long a worker waits with free heap slots in its cache before it gives them back
// (see WorkerLoop).
constexpr int IdleBeforeCacheReleaseMs = 2;
// How long a draining worker waits at a time for the reports of cancelled transfers
// (their cancellation wakes it anyway).
constexpr int DrainHarvestMs = 10;
// How long an epoll worker that runs out of work keeps looking for more before it
// sleeps, at the longest and at the shortest. A worker that sleeps has to be woken by
// whoever gives it work next, and on a busy socket the next datagram or segment is
// mostly a few microseconds away: the thread that sends it then pays for the wake-up
// and this worker for the sleep, each far more than a few empty looks cost. A worker
// whose looks keep finding nothing soon looks only briefly, so that a lightly loaded
// pool spends next to nothing on them.
constexpr unsigned int LongestLookBeforeSleepUs = 50;
constexpr unsigned int ShortestLookBeforeSleepUs = 2;

thread_local void* currentWorker = nullptr;

// The wake-ups that the calling thread holds back (HoldWakes): of one pool, the
// workers given work meanwhile (one bit each, all of them past the 64th at once).
struct HeldWakes {
    const void* pool = nullptr;
    unsigned int depth = 0;
    std::uint64_t workers = 0;
    bool beyondMask = false;
};
thread_local HeldWakes heldWakes;

} // namespace

Pool::Pool(unsigned int threadCount, const SocketEvents& sockets, EngineKind engine)
    : sockets_(sockets)
    , engine_(engine)
{
    if (threadCount == 0)
        threadCount = std::max(1u, std::thread::hardware_concurrency());

    // stopFd_ is written when the pool is destroyed and never read: it sits in every
    // worker's poller, so that every worker leaves its wait.
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");

    try {
        workers_.reserve(threadCount);
        for (unsigned int i = 0; i < threadCount; ++i) {
            auto* worker = new Worker();
            worker->pool = this;
            worker->index = i;
            workers_.push_back(worker);
            // Each worker's wake-up descriptor is watched by its own poller and read
            // down by whoever harvests that poller.
            worker->poller = MakePoller(engine, &Pool::WakeOwner, worker);
            worker->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (worker->wakeFd < 0 || !worker->poller->Watch(worker->wakeFd, Tokens::WakeOf(i))
                || !worker->poller->Watch(stopFd_, Tokens::Stop))
                throw std::system_error(errno, std::generic_category(), "poller");
        }
        for (Worker* worker : workers_)
            worker->thread = std::thread([this, worker] { WorkerLoop(*worker); });
        monitor_ = std::thread([this] { MonitorLoop(); });
    } catch (...) {
        StopAndJoin(nullptr);
        // The descriptors of the workers made so far are closed before the workers go
        // (a ring refused for a later worker left the earlier ones' open).
        CloseDescriptors();
        for (Worker* worker : workers_)
            delete worker;
        workers_.clear();
        throw;
    }
}

Pool::~Pool()
{
    CloseDescriptors();
    for (Worker* worker : workers_)
        delete worker;
}

void Pool::CloseDescriptors()
{
    for (Worker* worker : workers_) {
        worker->poller.reset();
        if (worker->wakeFd >= 0)
            ::close(worker->wakeFd);
        worker->wakeFd = -1;
    }
    if (stopFd_ >= 0)
        ::close(stopFd_);
    stopFd_ = -1;
}

bool Pool::IsWorkerThread() const
{
    auto* worker = static_cast<Worker*>(currentWorker);
    return worker != nullptr && worker->pool == this;
}

bool Pool::IsWorker(unsigned int index) const
{
    return currentWorker == workers_[index];
}

bool Pool::SubmitsOwnRing(unsigned int index) const
{
    return currentWorker == workers_[index] && !workers_[index]->stalled.load(std::memory_order_relaxed);
}

unsigned int Pool::ChooseWorker()
{
    // In turn, whichever thread binds: the library binds accepted sockets on whatever
    // worker runs the hand-over, and keeping them there would put them all on one.
    return nextBinding_.fetch_add(1, std::memory_order_relaxed) % ThreadCount();
}

bool Pool::Submit(WorkNode* node)
{
    WorkList nodes;
    nodes.PushBack(node);
    if (state_.load(std::memory_order_acquire) == State::Stopping)
        return false;
    Submit(nodes);
    return true;
}

void Pool::Submit(WorkList& nodes, unsigned int preferred)
{
    if (nodes.Empty())
        return;
    auto* worker = static_cast<Worker*>(currentWorker);
    if (worker != nullptr && worker->pool == this) {
        // The worker runs its own queue once the callback it is in returns; only a
        // stalled one needs its host told.
        Push(*worker, nodes);
        if (worker->stalled.load(std::memory_order_relaxed))
            WakeFor(*worker);
        NotifyDrainIfStopping();
        return;
    }
    // What a thread outside the pool hands over may destroy the pool at once (a work
    // item that destroys it, run by a worker that was awake). The destruction waits for
    // this call to leave before it frees the pool, so the wake and the drain check
    // below never touch freed memory.
    outsideSubmits_.fetch_add(1, std::memory_order_acq_rel);
    worker = preferred < workers_.size() ? workers_[preferred] : QueueForOutsideThread();
    Push(*worker, nodes);
    if (!WakeHeld(*worker))
        WakeFor(*worker);
    NotifyDrainIfStopping();
    outsideSubmits_.fetch_sub(1, std::memory_order_acq_rel);
}

void Pool::NotifyDrainIfStopping()
{
    if (state_.load(std::memory_order_acquire) != State::Running) {
        std::lock_guard<std::mutex> guard(drainLock_);
        drainChanged_.notify_all();
    }
}

void Pool::WaitForOutsideSubmits() const
{
    // The window is a push and a wake: a few hundred instructions at most.
    while (outsideSubmits_.load(std::memory_order_acquire) != 0)
        std::this_thread::yield();
}

void Pool::Push(Worker& target, WorkList& nodes)
{
    std::lock_guard guard(target.lock);
    target.queue.Splice(nodes);
    target.queued.store(true, std::memory_order_relaxed);
}

void Pool::WakeFor(Worker& target)
{
    // The fence orders the queue change before it against the loads, and pairs with
    // the worker's own seq_cst store of idle (see WorkerLoop): a worker going idle and
    // a submission crossing it cannot both miss each other. A fence writes no shared
    // line, so busy submitters do not slow each other down.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (target.idle.load(std::memory_order_relaxed)) {
        Wake(target);
    } else if (target.stalled.load(std::memory_order_relaxed)) {
        const unsigned int host = target.host.load(std::memory_order_relaxed);
        if (host != NoHost)
            Wake(*workers_[host]);
    }
}

bool Pool::WakeHeld(const Worker& target)
{
    HeldWakes& held = heldWakes;
    if (held.depth == 0 || held.pool != this)
        return false;
    if (target.index < 64)
        held.workers |= std::uint64_t { 1 } << target.index;
    else
        held.beyondMask = true;
    return true;
}

void Pool::HoldWakes()
{
    HeldWakes& held = heldWakes;
    if (held.depth == 0)
        held = { this, 0, 0, false };
    if (held.pool == this)
        ++held.depth;
}

void Pool::ReleaseWakes()
{
    HeldWakes& held = heldWakes;
    if (held.depth == 0 || held.pool != this || --held.depth != 0)
        return;
    for (Worker* worker : workers_) {
        const bool given = worker->index < 64 ? (held.workers >> worker->index & 1) != 0 : held.beyondMask;
        if (given)
            WakeFor(*worker);
    }
    held = {};
}

Pool::Worker* Pool::QueueForOutsideThread()
{
    // Threads outside the pool each go round the queues in turn from a start of their
    // own, so they share no counter, and what one thread hands over (every accepted
    // link of a listening thread, say) spreads over all the workers.
    thread_local std::size_t next
        = std::hash<std::thread::id> {}(std::this_thread::get_id()) ^ reinterpret_cast<std::uintptr_t>(&next);
    return workers_[next++ % workers_.size()];
}

void Pool::SignalStop()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(stopFd_, &one, sizeof(one));
}

void Pool::WakeOwner(void* worker)
{
    // A worker that runs comes to its poller on its next turn anyway and takes there
    // what was queued for it. One waiting in its poller is woken, and so is one
    // stalled in a callback: the wake-up makes its poller report, which its host
    // harvests. The fence pairs with the worker's seq_cst store of idle, as in
    // WakeFor: what was queued before it is seen by a worker that this misses.
    auto& self = *static_cast<Worker*>(worker);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (self.idle.load(std::memory_order_relaxed) || self.stalled.load(std::memory_order_relaxed))
        self.pool->Wake(self);
}

void Pool::Wake(Worker& worker)
{
    // Looked at before it is written: while a wake-up is on its way, submitters only
    // read the line.
    if (worker.wakePending.load(std::memory_order_relaxed)
        || worker.wakePending.exchange(true, std::memory_order_acq_rel))
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(worker.wakeFd, &one, sizeof(one));
}

WorkNode* Pool::TakeFrom(Worker& worker)
{
    std::lock_guard guard(worker.lock);
    WorkNode* node = worker.queue.PopFront();
    if (node != nullptr)
        worker.queued.store(!worker.queue.Empty(), std::memory_order_relaxed);
    return node;
}

WorkNode* Pool::TakeWork(Worker& self)
{
    if (WorkNode* node = TakeFrom(self))
        return node;
    // Other queues are taken from only while their worker is stalled, or while the
    // pool drains; they are looked at without their lock first: a queue seen empty by
    // mistake is seen again on the next pass, before anyone sleeps.
    const bool draining = state_.load(std::memory_order_relaxed) != State::Running;
    if (!draining && stalledCount_.load(std::memory_order_relaxed) == 0)
        return nullptr;
    const std::size_t count = workers_.size();
    for (std::size_t step = 1; step < count; ++step) {
        Worker& worker = *workers_[(self.index + step) % count];
        if (!worker.queued.load(std::memory_order_relaxed))
            continue;
        if (!draining && !worker.stalled.load(std::memory_order_relaxed))
            continue;
        if (WorkNode* node = TakeFrom(worker))
            return node;
    }
    return nullptr;
}

bool Pool::AllQueuesEmpty()
{
    for (Worker* worker : workers_) {
        std::lock_guard guard(worker->lock);
        if (!worker->queue.Empty())
            return false;
    }
    return true;
}

void Pool::RunNode(Worker& self, WorkNode* node)
{
    // runs is odd while the callback runs (see Worker); only this thread writes it.
    const std::uint64_t runs = self.runs.load(std::memory_order_relaxed);
    self.runs.store(runs + 1, std::memory_order_relaxed);
    try {
        node->run(node);
    } catch (...) {
        // An exception that a callback let out has nowhere to go on a pool thread. The
        // operation has completed and its record is gone; the worker carries on.
    }
    self.runs.store(runs + 2, std::memory_order_relaxed);
    if (self.stalled.load(std::memory_order_relaxed))
        Reclaim(self);
}

void Pool::Collect(Poller& poller, int timeoutMs, int depth, WorkList& finished)
{
    PollEvent events[HarvestBatch];
    int count = poller.Wait(timeoutMs, events, HarvestBatch);
    Dispatch(poller, events, count, depth, finished);
    // A stalled worker's poller is harvested until it has nothing left: a ring nested
    // in another reports only when something new arrives, not while reports wait.
    while (depth > 0 && count == HarvestBatch) {
        count = poller.Wait(0, events, HarvestBatch);
        Dispatch(poller, events, count, depth, finished);
    }
}

void Pool::Dispatch(Poller& poller, const PollEvent* events, int count, int depth, WorkList& finished)
{
    for (int i = 0; i < count; ++i) {
        const std::uint64_t token = events[i].token;
        if (Tokens::IsSocket(token)) {
            sockets_.ready(token, events[i].readiness, finished);
            continue;
        }
        if (Tokens::IsTransfer(token)) {
            DeliverTransfer(poller, events[i], finished);
            continue;
        }
        const unsigned int index = Tokens::WorkerOf(token);
        switch (Tokens::KindOf(token)) {
        case Tokens::Kind::Wake: {
            // Read down first, then allowed again: a wake-up asked for in between
            // writes the descriptor anew rather than being read away unseen.
            Worker& worker = *workers_[index];
            std::uint64_t value = 0;
            [[maybe_unused]] ssize_t got = ::read(worker.wakeFd, &value, sizeof(value));
            worker.wakePending.store(false, std::memory_order_release);
            break;
        }
        case Tokens::Kind::Stalled:
            if (depth < MostNestedHarvests)
                Collect(*workers_[index]->poller, 0, depth + 1, finished);
            break;
        case Tokens::Kind::Stop:
            break;
        }
    }
}

void Pool::DeliverTransfer(Poller& poller, const PollEvent& event, WorkList& finished)
{
    const char* pooled = event.pooled != 0 ? poller.PooledBuffer(event.pooled - 1) : nullptr;
    sockets_.transferred(
        Tokens::TagOf(event.token), static_cast<int>(event.readiness), pooled, event.moreWaiting, finished);
    if (event.pooled != 0)
        poller.RecyclePooledBuffer(event.pooled - 1);
}

bool Pool::TransfersInFlight() const
{
    for (const Worker* worker : workers_) {
        if (worker->poller->TransfersInFlight())
            return true;
    }
    return false;
}

WorkNode* Pool::Harvest(Worker& self, int timeoutMs)
{
    WorkList finished;
    Collect(*self.poller, timeoutMs, 0, finished);
    // Run one finished operation here and queue the rest behind it: should it block,
    // the monitor hands them to another worker.
    WorkNode* first = finished.PopFront();
    if (!finished.Empty())
        Push(self, finished);
    return first;
}

WorkNode* Pool::LookBeforeSleeping(Worker& self)
{
    // The io_uring worker's poller is its ring, whose waits work differently; it
    // sleeps at once as before.
    if (engine_ != EngineKind::Epoll)
        return nullptr;
    if (self.lookBeforeSleepUs == 0)
        self.lookBeforeSleepUs = LongestLookBeforeSleepUs;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(self.lookBeforeSleepUs);
    do {
        WorkNode* node = TakeWork(self);
        if (node == nullptr)
            node = Harvest(self, 0);
        if (node != nullptr) {
            self.lookBeforeSleepUs = LongestLookBeforeSleepUs;
            return node;
        }
    } while (std::chrono::steady_clock::now() < until);
    self.lookBeforeSleepUs = std::max(ShortestLookBeforeSleepUs, self.lookBeforeSleepUs / 2);
    return nullptr;
}

void Pool::WorkerLoop(Worker& self)
{
    currentWorker = &self;
    unsigned int runsSinceHarvest = 0;
    // True once a destruction asked for on this worker has been finished: the pool is
    // gone and the thread leaves at once.
    const auto finishedDestruction = [&] {
        if (!destroyOnExit_.load(std::memory_order_acquire) || destroyer_ != &self)
            return false;
        Drain(&self);
        StopAndJoin(&self);
        self.thread.detach();
        currentWorker = nullptr;
        WaitForOutsideSubmits();
        delete this;
        return true;
    };
    for (;;) {
        WorkNode* node = TakeWork(self);
        if (node != nullptr) {
            RunNode(self, node);
            if (++runsSinceHarvest >= RunsBetweenHarvests) {
                runsSinceHarvest = 0;
                if (WorkNode* ready = Harvest(self, 0))
                    RunNode(self, ready);
            }
            if (finishedDestruction())
                return;
            continue;
        }
        runsSinceHarvest = 0;

        const State state = state_.load(std::memory_order_acquire);
        if (state == State::Stopping)
            break;
        if (state == State::Draining) {
            // Transfers cancelled by the drain still report through the ring: the
            // worker collects them before it parks.
            if (self.poller->TransfersInFlight()) {
                if (WorkNode* ready = Harvest(self, DrainHarvestMs))
                    RunNode(self, ready);
                continue;
            }
            if (!ParkWhileDraining(self))
                break;
            continue;
        }

        if ((node = LookBeforeSleeping(self)) != nullptr) {
            RunNode(self, node);
            if (finishedDestruction())
                return;
            continue;
        }

        // Pairs with the fence in WakeFor: either the submitter sees this worker idle
        // and wakes it, or this look at the queue sees the work submitted.
        self.idle.store(true, std::memory_order_seq_cst);
        node = TakeWork(self);
        if (node == nullptr) {
            // A worker that has had nothing to do for a while gives the free slots of
            // its heap cache back, so that the slabs of what it freed can become
            // empty and leave the process; after that it waits for as long as it takes.
            const bool holdsCache = HeapCore::ThreadCacheHoldsSlots();
            node = Harvest(self, holdsCache ? IdleBeforeCacheReleaseMs : -1);
            if (node == nullptr && holdsCache)
                HeapCore::ReleaseThreadCache();
        }
        // Pairs with the monitor's store of monitorParked_ (see MonitorMayPark).
        self.idle.store(false, std::memory_order_seq_cst);
        if (monitorParked_.load(std::memory_order_seq_cst))
            WakeMonitor();
        if (node != nullptr) {
            RunNode(self, node);
            if (finishedDestruction())
                return;
        }
    }
    currentWorker = nullptr;
}

bool Pool::ParkWhileDraining(Worker& self)
{
    std::unique_lock<std::mutex> guard(drainLock_);
    ++parked_;
    drainChanged_.notify_all();
    drainChanged_.wait(guard,
        [&] { return state_.load() == State::Stopping || !AllQueuesEmpty() || self.poller->TransfersInFlight(); });
    --parked_;
    return state_.load() != State::Stopping;
}

void Pool::Track(std::uint32_t socket)
{
    std::lock_guard<std::mutex> guard(trackLock_);
    tracked_.insert(socket);
}

void Pool::Forget(std::uint32_t socket)
{
    std::lock_guard<std::mutex> guard(trackLock_);
    tracked_.erase(socket);
}

void Pool::Drain(Worker* caller)
{
    {
        std::lock_guard<std::mutex> guard(drainLock_);
        state_.store(State::Draining, std::memory_order_release);
    }

    // Sockets still bound lose the pool: their pending operations complete with 0 now,
    // and later posts on them fail instead of reaching a pool that is gone.
    std::unordered_set<std::uint32_t> sockets;
    {
        std::lock_guard<std::mutex> guard(trackLock_);
        sockets.swap(tracked_);
    }
    for (std::uint32_t socket : sockets) {
        WorkList cancelled;
        sockets_.detach(socket, cancelled);
        Submit(cancelled);
    }
    // Workers parked before a detachment cancelled their transfers collect them now.
    {
        std::lock_guard<std::mutex> guard(drainLock_);
        drainChanged_.notify_all();
    }

    // Every worker waiting in its poller comes out and parks instead.
    SignalStop();

    const unsigned int others = static_cast<unsigned int>(workers_.size()) - (caller != nullptr ? 1 : 0);
    for (;;) {
        if (caller != nullptr) {
            for (;;) {
                while (WorkNode* node = TakeWork(*caller))
                    RunNode(*caller, node);
                if (!caller->poller->TransfersInFlight())
                    break;
                if (WorkNode* ready = Harvest(*caller, DrainHarvestMs))
                    RunNode(*caller, ready);
            }
        }
        std::unique_lock<std::mutex> guard(drainLock_);
        const auto allDone = [&] { return parked_ == others && AllQueuesEmpty() && !TransfersInFlight(); };
        if (allDone())
            return;
        drainChanged_.wait(guard, [&] {
            return allDone() || (caller != nullptr && (!AllQueuesEmpty() || caller->poller->TransfersInFlight()));
        });
    }
}

void Pool::StopAndJoin(Worker* caller)
{
    {
        std::lock_guard<std::mutex> guard(drainLock_);
        state_.store(State::Stopping, std::memory_order_release);
    }
    drainChanged_.notify_all();
    if (stopFd_ >= 0)
        SignalStop();
    for (Worker* worker : workers_) {
        if (worker != caller && worker->thread.joinable())
            worker->thread.join();
    }
    StopMonitor();
}

void Pool::Destroy(Pool* pool)
{
    if (pool == nullptr)
        return;
    if (pool->IsWorkerThread()) {
        pool->destroyer_ = static_cast<Worker*>(currentWorker);
        pool->destroyOnExit_.store(true, std::memory_order_release);
        return;
    }
    pool->Drain(nullptr);
    pool->StopAndJoin(nullptr);
    pool->WaitForOutsideSubmits();
    delete pool;
}

} // namespace Halvrin::System::Engine
