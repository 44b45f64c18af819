#include "pool/Pool.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <system_error>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "pool/EngineBridge.h"

namespace Halvrin::System::Engine {
namespace {

// The epoll tokens of the two wake-up descriptors. Socket handles never name slot 0,
// so neither token can be a socket's.
constexpr std::uint64_t WakeToken = 0;
constexpr std::uint64_t StopToken = 1u << 20;
constexpr int HarvestBatch = 64;
// A worker that keeps finding queued work still looks at readiness this often, so
// that a busy pool does not starve its sockets.
constexpr unsigned int RunsBetweenHarvests = 64;

thread_local void* currentWorker = nullptr;

unsigned int ReadinessOf(std::uint32_t events)
{
    unsigned int bits = 0;
    if (events & EPOLLIN)
        bits |= Readable;
    if (events & EPOLLOUT)
        bits |= Writable;
    if (events & (EPOLLHUP | EPOLLRDHUP))
        bits |= Hangup;
    if (events & EPOLLERR)
        bits |= Error;
    return bits;
}

} // namespace

Pool::Pool(unsigned int threadCount)
{
    if (threadCount == 0)
        threadCount = std::max(1u, std::thread::hardware_concurrency());

    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0)
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    // Two level-triggered wake-up descriptors: wakeFd_ wakes one idle worker for queued
    // work and is read down again by the worker it woke; stopFd_ is written once when
    // the pool is destroyed and never read, so that every worker leaves epoll_wait
    // and none waits there again.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = WakeToken;
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.u64 = StopToken;
    if (wakeFd_ < 0 || stopFd_ < 0 || ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wake) != 0 ||
        ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, stopFd_, &stop) != 0) {
        const int error = errno;
        CloseDescriptors();
        throw std::system_error(error, std::generic_category(), "eventfd");
    }

    try {
        workers_.reserve(threadCount);
        for (unsigned int i = 0; i < threadCount; ++i) {
            auto* worker = new Worker();
            worker->pool = this;
            worker->index = i;
            workers_.push_back(worker);
        }
        for (Worker* worker : workers_)
            worker->thread = std::thread([this, worker] { WorkerLoop(*worker); });
    } catch (...) {
        StopAndJoin(nullptr);
        for (Worker* worker : workers_)
            delete worker;
        CloseDescriptors();
        throw;
    }
}

Pool::~Pool()
{
    for (Worker* worker : workers_)
        delete worker;
    CloseDescriptors();
}

void Pool::CloseDescriptors()
{
    for (int fd : {stopFd_, wakeFd_, epollFd_}) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool Pool::IsWorkerThread() const
{
    auto* worker = static_cast<Worker*>(currentWorker);
    return worker != nullptr && worker->pool == this;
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

void Pool::Submit(WorkList& nodes)
{
    if (nodes.Empty())
        return;
    auto* worker = static_cast<Worker*>(currentWorker);
    if (worker == nullptr || worker->pool != this)
        worker = QueueForOutsideThread();
    Push(*worker, nodes);

    if (IdleWorkers() > 0)
        WakeOne();
    if (state_.load(std::memory_order_acquire) != State::Running) {
        std::lock_guard<std::mutex> guard(drainLock_);
        drainChanged_.notify_all();
    }
}

void Pool::Push(Worker& target, WorkList& nodes)
{
    std::lock_guard<std::mutex> guard(target.lock);
    target.queue.Splice(nodes);
    target.queued.store(true, std::memory_order_relaxed);
}

int Pool::IdleWorkers()
{
    // The fence orders the queue change before it against the load, and pairs with
    // the idle worker's own seq_cst increment (see WorkerLoop): a worker going idle and
    // a submission crossing it cannot both miss each other. A fence writes no shared
    // line, so busy submitters do not slow each other down.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return idle_.load(std::memory_order_relaxed);
}

Pool::Worker* Pool::QueueForOutsideThread()
{
    // Threads outside the pool each keep to one queue, chosen the first time, so they
    // share no counter; different threads spread over the queues.
    thread_local const std::size_t start =
        std::hash<std::thread::id>{}(std::this_thread::get_id()) ^ reinterpret_cast<std::uintptr_t>(&start);
    return workers_[start % workers_.size()];
}

bool Pool::AnyQueued() const
{
    for (const Worker* worker : workers_) {
        if (worker->queued.load(std::memory_order_relaxed))
            return true;
    }
    return false;
}

void Pool::SignalStop()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(stopFd_, &one, sizeof(one));
}

void Pool::WakeOne()
{
    // Looked at before it is written: while a wake-up is on its way, submitters only
    // read the line.
    if (wakePending_.load(std::memory_order_relaxed) || wakePending_.exchange(true, std::memory_order_acq_rel))
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof(one));
}

WorkNode* Pool::TakeWork(Worker& self)
{
    const std::size_t count = workers_.size();
    for (std::size_t step = 0; step < count; ++step) {
        Worker& worker = *workers_[(self.index + step) % count];
        // Other workers' queues are looked at without their lock first: a queue seen
        // empty by mistake is seen again on the next pass, before anyone sleeps.
        if (step != 0 && !worker.queued.load(std::memory_order_relaxed))
            continue;
        std::lock_guard<std::mutex> guard(worker.lock);
        if (WorkNode* node = worker.queue.PopFront()) {
            worker.queued.store(!worker.queue.Empty(), std::memory_order_relaxed);
            return node;
        }
    }
    return nullptr;
}

bool Pool::AllQueuesEmpty()
{
    for (Worker* worker : workers_) {
        std::lock_guard<std::mutex> guard(worker->lock);
        if (!worker->queue.Empty())
            return false;
    }
    return true;
}

void Pool::RunNode(WorkNode* node)
{
    try {
        node->run(node);
    } catch (...) {
        // An exception that a callback let out has nowhere to go on a pool thread. The
        // operation has completed and its record is gone; the worker carries on.
    }
}

WorkNode* Pool::Harvest(Worker& self, int timeoutMs, bool& woken)
{
    epoll_event events[HarvestBatch];
    const int count = ::epoll_wait(epollFd_, events, HarvestBatch, timeoutMs);
    if (count <= 0)
        return nullptr;

    WorkList finished;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == WakeToken) {
            woken = true;
            continue;
        }
        if (events[i].data.u64 == StopToken)
            continue;
        Platform::Sockets::Engine::HandleReadiness(events[i].data.u64, ReadinessOf(events[i].events), finished);
    }
    if (woken) {
        std::uint64_t value = 0;
        [[maybe_unused]] ssize_t got = ::read(wakeFd_, &value, sizeof(value));
        wakePending_.store(false, std::memory_order_release);
    }

    // Run one finished operation here and hand the rest to the queue, where idle
    // workers take them in parallel.
    WorkNode* first = finished.PopFront();
    if (!finished.Empty()) {
        Push(self, finished);
        if (IdleWorkers() > 0)
            WakeOne();
    }
    return first;
}

void Pool::WorkerLoop(Worker& self)
{
    currentWorker = &self;
    unsigned int runsSinceHarvest = 0;
    for (;;) {
        WorkNode* node = TakeWork(self);
        bool woken = false;
        if (node == nullptr && runsSinceHarvest >= RunsBetweenHarvests)
            node = Harvest(self, 0, woken);
        if (node != nullptr) {
            RunNode(node);
            if (++runsSinceHarvest >= RunsBetweenHarvests) {
                runsSinceHarvest = 0;
                if (WorkNode* ready = Harvest(self, 0, woken))
                    RunNode(ready);
            }
            if (destroyOnExit_.load(std::memory_order_acquire) && destroyer_ == &self) {
                Drain(&self);
                StopAndJoin(&self);
                self.thread.detach();
                currentWorker = nullptr;
                delete this;
                return;
            }
            continue;
        }
        runsSinceHarvest = 0;

        const State state = state_.load(std::memory_order_acquire);
        if (state == State::Stopping)
            break;
        if (state == State::Draining) {
            if (!ParkWhileDraining())
                break;
            continue;
        }

        // Pairs with the read of idle_ in Submit: either that read sees this worker
        // idle and wakes it, or this look at the queues sees the work submitted.
        idle_.fetch_add(1, std::memory_order_seq_cst);
        node = TakeWork(self);
        if (node == nullptr)
            node = Harvest(self, -1, woken);
        idle_.fetch_sub(1, std::memory_order_relaxed);
        if (woken) {
            // Work queued while the wake-up was under way woke no one else: the worker
            // woken takes its share and, when there is more, wakes the next.
            if (node == nullptr)
                node = TakeWork(self);
            if (AnyQueued() && idle_.load(std::memory_order_relaxed) > 0)
                WakeOne();
        }
        if (node != nullptr)
            RunNode(node);
    }
    currentWorker = nullptr;
}

bool Pool::ParkWhileDraining()
{
    std::unique_lock<std::mutex> guard(drainLock_);
    ++parked_;
    drainChanged_.notify_all();
    drainChanged_.wait(guard, [&] { return state_.load() == State::Stopping || !AllQueuesEmpty(); });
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
        Platform::Sockets::Engine::DetachFromPool(socket, cancelled);
        Submit(cancelled);
    }

    // Every worker in epoll_wait comes out and parks instead.
    SignalStop();

    const unsigned int others = static_cast<unsigned int>(workers_.size()) - (caller != nullptr ? 1 : 0);
    for (;;) {
        if (caller != nullptr) {
            while (WorkNode* node = TakeWork(*caller))
                RunNode(node);
        }
        std::unique_lock<std::mutex> guard(drainLock_);
        if (parked_ == others && AllQueuesEmpty())
            return;
        drainChanged_.wait(guard, [&] {
            return (parked_ == others && AllQueuesEmpty()) || (caller != nullptr && !AllQueuesEmpty());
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
    SignalStop();
    for (Worker* worker : workers_) {
        if (worker != caller && worker->thread.joinable())
            worker->thread.join();
    }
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
    delete pool;
}

} // namespace Halvrin::System::Engine
