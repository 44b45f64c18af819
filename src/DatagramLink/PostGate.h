// Lets posts onto one socket of a datagram link run in parallel while keeping them
// apart from the close of that socket: every post passes the gate (Enter, then Leave
// once the post has been made or refused), and Stop closes the gate and waits until
// the posts inside have left before it closes the socket. So every operation is
// posted before the socket is closed or not at all, and the posts on a socket take
// no lock of the link.
//
// Lock-free: one atomic word, the count of posts inside and a closed flag. A gate is
// closed from its construction until the socket behind it is open.
#pragma once

#include <atomic>
#include <thread>

namespace Halvrin::Network::Impl::DatagramLink {

class PostGate {
public:
    // True when the caller may post; false while the gate is closed. Only a caller that
    // got true calls Leave.
    bool Enter() noexcept
    {
        if ((state_.fetch_add(1, std::memory_order_acquire) & Closed) == 0)
            return true;
        Leave();
        return false;
    }

    void Leave() noexcept { state_.fetch_sub(1, std::memory_order_release); }

    // Closes the gate and returns once no post is inside any more. A post inside takes
    // one system call at most, so the wait yields rather than sleeps: the atomic wait of
    // the standard library is not to be trusted on every platform this builds for.
    void Close() noexcept
    {
        state_.fetch_or(Closed, std::memory_order_acq_rel);
        while (state_.load(std::memory_order_acquire) != Closed)
            std::this_thread::yield();
    }

    void Open() noexcept { state_.fetch_and(~Closed, std::memory_order_release); }

private:
    static constexpr unsigned int Closed = 1u << 31;

    std::atomic<unsigned int> state_ { Closed };
};

} // namespace Halvrin::Network::Impl::DatagramLink
