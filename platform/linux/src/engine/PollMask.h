// The poll bits that both engines' kernels report (epoll events and io_uring poll
// results are the same mask), as the socket layer's Readiness bits.
#pragma once

#include <cstdint>

#include <sys/epoll.h>

#include "engine/Registration.h"

namespace Halvrin::System::Engine {

inline unsigned int ReadinessOfPollMask(std::uint32_t events)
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

} // namespace Halvrin::System::Engine
