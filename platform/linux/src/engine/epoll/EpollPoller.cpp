// The epoll engine's poller: one epoll instance per worker. Sockets join it
// edge-triggered, the pool's own descriptors level-triggered; a stalled worker's
// instance joins its host's as one more descriptor.
#include <cerrno>
#include <system_error>

#include <sys/epoll.h>
#include <unistd.h>

#include "engine/PollMask.h"
#include "engine/Poller.h"

namespace Halvrin::System::Engine {
namespace {

class EpollPoller final : public Poller {
public:
    EpollPoller()
        : fd_(::epoll_create1(EPOLL_CLOEXEC))
    {
        if (fd_ < 0)
            throw std::system_error(errno, std::generic_category(), "epoll_create1");
    }
    ~EpollPoller() override { ::close(fd_); }

    bool Watch(int fd, std::uint64_t token) override { return Control(EPOLL_CTL_ADD, fd, EPOLLIN, token); }

    bool Add(int fd, std::uint32_t token, bool) override
    {
        // Both directions are asked for once, at registration. Edge triggering reports a change
        // rather than a state, so a socket that just stays writable does not end every Wait.
        return Control(EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, token);
    }

    void Remove(int fd, std::uint32_t, bool, bool closing) override
    {
        // Closing the descriptor takes it out of the epoll set by itself, without the
        // call and the set's lock. Should a copy of it live on (in a forked child), its
        // reports carry the closed socket's token, which the socket layer ignores.
        if (!closing)
            ::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr);
    }

    int Wait(int timeoutMs, PollEvent* events, int capacity) override
    {
        epoll_event collected[MostAtOnce];
        const int count = ::epoll_wait(fd_, collected, capacity < MostAtOnce ? capacity : MostAtOnce, timeoutMs);
        for (int i = 0; i < count; ++i)
            events[i] = { collected[i].data.u64, ReadinessOfPollMask(collected[i].events), 0 };
        return count < 0 ? 0 : count;
    }

    void Nest(Poller& guest, std::uint64_t token) override
    {
        // An epoll descriptor is itself readable while it has events to report, which is what lets
        // one instance watch another. The cast requires both pollers to be of this class.
        Control(EPOLL_CTL_ADD, static_cast<EpollPoller&>(guest).fd_, EPOLLIN, token);
    }
    void Unnest(Poller& guest, std::uint64_t) override
    {
        ::epoll_ctl(fd_, EPOLL_CTL_DEL, static_cast<EpollPoller&>(guest).fd_, nullptr);
    }

private:
    static constexpr int MostAtOnce = 64;

    bool Control(int operation, int fd, std::uint32_t events, std::uint64_t token)
    {
        epoll_event interest {};
        interest.events = events;
        interest.data.u64 = token;
        return ::epoll_ctl(fd_, operation, fd, &interest) == 0;
    }

    const int fd_;
};

} // namespace

std::unique_ptr<Poller> MakeEpollPoller()
{
    return std::make_unique<EpollPoller>();
}

} // namespace Halvrin::System::Engine
