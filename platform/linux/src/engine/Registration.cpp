// Registration with the pool's pollers: each worker's epoll instance or ring.
#include "engine/Registration.h"

#include "engine/Pool.h"

namespace Halvrin::System::Engine {

bool Register(Pool& pool, int fd, std::uint32_t token, Registration& registration, unsigned int chosen)
{
    // The worker's poller takes the descriptor: its readiness is harvested and its
    // completions run there, so one socket's traffic stays on one thread.
    const unsigned int worker = chosen == AnyWorker ? pool.ChooseWorker() : chosen % pool.ThreadCount();
    if (!pool.PollerOf(worker).Add(fd, token, pool.IsWorker(worker)))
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
    // A stalled worker would submit it only once its callback returns.
    if (pool.Engine() != EngineKind::Uring || !pool.SubmitsOwnRing(registration.worker))
        return false;
    return pool.PollerOf(registration.worker).SubmitTransfer(request, token);
}

void CancelTransfer(const Registration& registration, std::uint64_t token)
{
    Pool& pool = *registration.pool;
    pool.PollerOf(registration.worker).CancelTransfer(token, pool.IsWorker(registration.worker));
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
