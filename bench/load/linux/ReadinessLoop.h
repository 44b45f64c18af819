// The load generator's readiness loop on Linux: one level-triggered epoll set per
// worker thread, inline over epoll's own event records.
#pragma once

#include <cstdint>

#include <sys/epoll.h>
#include <unistd.h>

#include "SocketCalls.h"

namespace Load {

// What a socket is watched for, and what a wait reports.
constexpr std::uint32_t Readable = EPOLLIN;
constexpr std::uint32_t Writable = EPOLLOUT;
constexpr std::uint32_t PeerEnded = EPOLLRDHUP; // the peer's end of stream
constexpr std::uint32_t HungUp = EPOLLHUP;
constexpr std::uint32_t Failed = EPOLLERR;

using ReadyEvent = epoll_event;

inline void* OwnerOf(const ReadyEvent& event)
{
    return event.data.ptr;
}

inline std::uint32_t ReadinessOf(const ReadyEvent& event)
{
    return event.events;
}

class ReadinessLoop {
public:
    ReadinessLoop() = default;
    ~ReadinessLoop()
    {
        if (epollFd_ >= 0)
            close(epollFd_);
    }
    ReadinessLoop(const ReadinessLoop&) = delete;
    ReadinessLoop& operator=(const ReadinessLoop&) = delete;

    bool Open()
    {
        epollFd_ = epoll_create1(EPOLL_CLOEXEC);
        return epollFd_ >= 0;
    }

    // Watches `socket` for `interest`, reporting it with `owner`.
    bool Add(BenchSockets::Socket socket, std::uint32_t interest, void* owner)
    {
        return Control(EPOLL_CTL_ADD, socket, interest, owner);
    }

    bool Change(BenchSockets::Socket socket, std::uint32_t interest, void* owner)
    {
        return Control(EPOLL_CTL_MOD, socket, interest, owner);
    }

    void Remove(BenchSockets::Socket socket) { epoll_ctl(epollFd_, EPOLL_CTL_DEL, socket, nullptr); }

    // The socket is about to be closed: epoll drops a closed descriptor by itself.
    void Closing(BenchSockets::Socket) { }

    // Waits up to `milliseconds` for sockets that are ready: their count (0 also when
    // a signal cut the wait short), or -1 when the wait failed.
    int Wait(ReadyEvent* events, int size, int milliseconds)
    {
        const int count = epoll_wait(epollFd_, events, size, milliseconds);
        if (count < 0 && BenchSockets::Interrupted(errno))
            return 0;
        return count;
    }

private:
    bool Control(int operation, BenchSockets::Socket socket, std::uint32_t interest, void* owner)
    {
        epoll_event event {};
        event.events = interest;
        event.data.ptr = owner;
        return epoll_ctl(epollFd_, operation, socket, &event) == 0;
    }

    int epollFd_ = -1;
};

} // namespace Load
