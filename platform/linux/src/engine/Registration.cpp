// Registration with the pool's pollers: each worker's epoll instance or ring.
#include "engine/Registration.h"

#include "engine/Pool.h"

namespace Halvrin::System::Engine {

bool Register(Pool& pool, int fd, std::uint32_t token, Registration& registration, unsigned int chosen,
    bool streamTransfers, bool& polled)
{
    // The worker's poller takes the descriptor: its readiness is harvested and its
    // completions run there, so one socket's traffic stays on one thread.
    const unsigned int worker = chosen == AnyWorker ? pool.ChooseWorker() : chosen % pool.ThreadCount();
    Poller& poller = pool.PollerOf(worker);
    polled = !streamTransfers || !poller.CarriesStreamTransfers();
    if (polled && !poller.Add(fd, token, pool.IsWorker(worker)))
        return false;
    registration.pool = &pool;
    registration.worker = worker;
    pool.Track(token);
    return true;
}

void Deregister(Registration& registration, int fd, std::uint32_t token, bool closing, bool polled)
{
    Pool& pool = *registration.pool;
    if (polled)
        pool.PollerOf(registration.worker).Remove(fd, token, pool.IsWorker(registration.worker), closing);
    // A pool being destroyed has emptied its list already; forgetting is then a no-op.
    pool.Forget(token);
    registration = {};
}

void StopPolling(const Registration& registration, int fd, std::uint32_t token)
{
    Pool& pool = *registration.pool;
    pool.PollerOf(registration.worker).Remove(fd, token, pool.IsWorker(registration.worker), false);
}

bool ResumePolling(const Registration& registration, int fd, std::uint32_t token)
{
    Pool& pool = *registration.pool;
    return pool.PollerOf(registration.worker).Add(fd, token, pool.IsWorker(registration.worker));
}

bool SubmitTransfer(const Registration& registration, const TransferRequest& request, std::uint64_t& token)
{
    Pool& pool = *registration.pool;
    if (pool.Engine() != EngineKind::Uring)
        return false;
    // A stalled worker would submit what it puts on its ring only once its callback
    // returns: it hands the transfer to its host as other threads do.
    return pool.PollerOf(registration.worker).SubmitTransfer(request, token, pool.SubmitsOwnRing(registration.worker));
}

bool TakesTransfers(const Registration& registration)
{
    return registration.pool->Engine() == EngineKind::Uring;
}

void CancelTransfer(const Registration& registration, std::uint64_t token)
{
    Pool& pool = *registration.pool;
    pool.PollerOf(registration.worker).CancelTransfer(token, pool.IsWorker(registration.worker));
}

bool CloseAfterSubmission(const Registration& registration, int fd)
{
    Pool& pool = *registration.pool;
    return pool.PollerOf(registration.worker).CloseAfterSubmission(fd, pool.IsWorker(registration.worker));
}

void Complete(const Registration& registration, WorkList& finished)
{
    registration.pool->Submit(finished, registration.worker);
}

bool OnOwnWorker(const Registration& registration)
{
    return registration.pool->SubmitsOwnRing(registration.worker);
}

} // namespace Halvrin::System::Engine
