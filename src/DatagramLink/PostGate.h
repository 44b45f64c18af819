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

    void Leave() noexcept
    {
        // The last to leave a closed gate wakes the Close that waits for it.
        if (state_.fetch_sub(1, std::memory_order_release) - 1 == Closed)
            state_.notify_all();
    }

    // Closes the gate and returns once no post is inside any more.
    void Close() noexcept
    {
        state_.fetch_or(Closed, std::memory_order_acq_rel);
        for (unsigned int seen = state_.load(std::memory_order_acquire); seen != Closed;
             seen = state_.load(std::memory_order_acquire))
            state_.wait(seen, std::memory_order_acquire);
    }

    void Open() noexcept { state_.fetch_and(~Closed, std::memory_order_release); }

private:
    static constexpr unsigned int Closed = 1u << 31;

    std::atomic<unsigned int> state_ { Closed };
};

} // namespace Halvrin::Network::Impl::DatagramLink
