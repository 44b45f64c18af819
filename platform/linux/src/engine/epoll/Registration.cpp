// Registration with the pool's pollers: each worker's epoll instance.
#include "engine/Registration.h"

#include <sys/epoll.h>

#include "engine/epoll/Pool.h"

namespace Halvrin::System::Engine {

bool Register(Pool& pool, int fd, std::uint32_t token, Registration& registration)
{
    epoll_event interest {};
    interest.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    interest.data.u64 = token;
    // The worker's epoll instance takes the descriptor: its readiness is harvested and
    // its completions run there, so one socket's traffic stays on one thread.
    const unsigned int worker = pool.ChooseWorker();
    if (::epoll_ctl(pool.EpollFdOf(worker), EPOLL_CTL_ADD, fd, &interest) != 0)
        return false;
    registration.pool = &pool;
    registration.worker = worker;
    pool.Track(token);
    return true;
}

void Deregister(Registration& registration, int fd, std::uint32_t token)
{
    ::epoll_ctl(registration.pool->EpollFdOf(registration.worker), EPOLL_CTL_DEL, fd, nullptr);
    // A pool being destroyed has emptied its list already; forgetting is then a no-op.
    registration.pool->Forget(token);
    registration = {};
}

void Complete(const Registration& registration, WorkList& finished)
{
    registration.pool->Submit(finished, registration.worker);
}

} // namespace Halvrin::System::Engine
