// The pool's monitor: finds workers stalled in a callback and gives their work to
// others, so that a callback that blocks holds up only its own thread.
//
// Every tick the monitor reads each worker's run counter. A worker whose counter is
// odd and the same as a tick ago has been inside one callback for a whole tick: it is
// marked stalled and given a host, a worker that is not stalled. The host takes work
// from the stalled worker's queue (TakeWork), and the stalled worker's poller is
// nested in the host's, so that readiness of its sockets wakes the host, which
// harvests it (Collect). The stalled worker takes its poller back as soon as
// its callback returns (Reclaim), or the monitor does so on its next tick. A host that
// stalls itself has its guests moved on. With every worker waiting for readiness for
// a while (IdleTicksBeforeParking ticks) the monitor sleeps until one of them comes out.
#include <chrono>
#include <vector>

#include "engine/Pool.h"
#include "engine/PoolTokens.h"

namespace Halvrin::System::Engine {
namespace {

constexpr auto Tick = std::chrono::milliseconds(2);
// The monitor parks only after this many ticks in a row found every worker waiting, so
// that a pool with short pauses between its bursts of work is not made to wake the
// monitor (a system call on the worker's way back to work) at every burst.
constexpr unsigned int IdleTicksBeforeParking = 50;

} // namespace

void Pool::MonitorLoop()
{
    std::vector<std::uint64_t> lastRuns(workers_.size(), 0);
    unsigned int idleTicks = 0;
    std::unique_lock<std::mutex> guard(monitorLock_);
    while (!monitorStop_) {
        if (monitorChanged_.wait_for(guard, Tick, [&] { return monitorStop_; }))
            break;
        LookForStalls(lastRuns);
        PlaceStalled();
        if (!AllWaiting()) {
            idleTicks = 0;
            continue;
        }
        if (++idleTicks < IdleTicksBeforeParking)
            continue;
        idleTicks = 0;
        if (MonitorMayPark())
            monitorChanged_.wait(
                guard, [&] { return monitorStop_ || !monitorParked_.load(std::memory_order_relaxed); });
    }
}

void Pool::LookForStalls(std::vector<std::uint64_t>& lastRuns)
{
    for (Worker* worker : workers_) {
        const std::uint64_t runs = worker->runs.load(std::memory_order_relaxed);
        const bool stuck = (runs & 1) != 0 && runs == lastRuns[worker->index];
        lastRuns[worker->index] = runs;
        const bool stalled = worker->stalled.load(std::memory_order_relaxed);
        if (stuck && !stalled) {
            worker->stalled.store(true, std::memory_order_seq_cst);
            stalledCount_.fetch_add(1, std::memory_order_seq_cst);
        } else if (!stuck && stalled) {
            ReleaseStalled(*worker);
        }
    }
}

void Pool::PlaceStalled()
{
    if (stalledCount_.load(std::memory_order_relaxed) == 0)
        return;
    const std::size_t count = workers_.size();
    for (Worker* worker : workers_) {
        if (!worker->stalled.load(std::memory_order_relaxed))
            continue;
        unsigned int host = worker->host.load(std::memory_order_relaxed);
        if (host == NoHost || workers_[host]->stalled.load(std::memory_order_relaxed)) {
            if (host != NoHost)
                workers_[host]->poller->Unnest(*worker->poller, Tokens::StalledOf(worker->index));
            host = NoHost;
            for (std::size_t step = 1; step < count; ++step) {
                Worker& candidate = *workers_[(worker->index + step) % count];
                if (!candidate.stalled.load(std::memory_order_relaxed)) {
                    host = candidate.index;
                    break;
                }
            }
            if (host != NoHost)
                workers_[host]->poller->Nest(*worker->poller, Tokens::StalledOf(worker->index));
            worker->host.store(host, std::memory_order_seq_cst);
        }
        // Work queued behind the stalled callback waits for the host: tell it, on
        // every tick, so that no submission racing with the marking is left behind.
        if (host != NoHost && worker->queued.load(std::memory_order_seq_cst))
            Wake(*workers_[host]);
    }
}

void Pool::ReleaseStalled(Worker& worker)
{
    const unsigned int host = worker.host.load(std::memory_order_relaxed);
    if (host != NoHost)
        workers_[host]->poller->Unnest(*worker.poller, Tokens::StalledOf(worker.index));
    worker.host.store(NoHost, std::memory_order_relaxed);
    worker.stalled.store(false, std::memory_order_relaxed);
    stalledCount_.fetch_sub(1, std::memory_order_relaxed);
}

void Pool::Reclaim(Worker& self)
{
    std::lock_guard<std::mutex> guard(monitorLock_);
    if (self.stalled.load(std::memory_order_relaxed))
        ReleaseStalled(self);
}

bool Pool::AllWaiting()
{
    if (stalledCount_.load(std::memory_order_relaxed) != 0)
        return false;
    bool all = true;
    for (Worker* worker : workers_) {
        if (!worker->idle.load(std::memory_order_relaxed))
            all = false;
        else if (worker->queued.load(std::memory_order_relaxed))
            Wake(*worker); // an idle worker with work queued missed a wake-up
    }
    return all;
}

bool Pool::MonitorMayPark()
{
    if (stalledCount_.load(std::memory_order_relaxed) != 0)
        return false;
    // Pairs with the worker's store of idle before it looks at monitorParked_: either
    // this look sees the worker busy, or the worker sees the monitor parked and wakes
    // it.
    monitorParked_.store(true, std::memory_order_seq_cst);
    for (Worker* worker : workers_) {
        if (!worker->idle.load(std::memory_order_seq_cst)) {
            monitorParked_.store(false, std::memory_order_relaxed);
            return false;
        }
        // An idle worker with work queued missed a wake-up: give it one.
        if (worker->queued.load(std::memory_order_seq_cst)) {
            Wake(*worker);
            monitorParked_.store(false, std::memory_order_relaxed);
            return false;
        }
    }
    return true;
}

void Pool::WakeMonitor()
{
    std::lock_guard<std::mutex> guard(monitorLock_);
    monitorParked_.store(false, std::memory_order_relaxed);
    monitorChanged_.notify_one();
}

void Pool::StopMonitor()
{
    {
        std::lock_guard<std::mutex> guard(monitorLock_);
        monitorStop_ = true;
    }
    monitorChanged_.notify_one();
    if (monitor_.joinable() && monitor_.get_id() != std::this_thread::get_id())
        monitor_.join();
}

} // namespace Halvrin::System::Engine
