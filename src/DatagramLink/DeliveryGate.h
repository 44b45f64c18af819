// Keeps a datagram link alive for the received callbacks that are running, so that
// the link can be destroyed from within one of them.
//
// Every delivery passes the gate: Enter before it reaches the link, Leave afterwards,
// also when Enter turned it away. Close marks the link destroyed: deliveries that
// enter later are turned away without touching it, and the link itself is ended by
// whoever sees the last delivery inside leave, exactly once. The gate lives in the
// core, which outlives the link, so a delivery that comes late still finds it.
//
// Lock-free: one atomic word, the count of deliveries inside and two flags. Two atomic
// operations per datagram on a line that the completions of the link share anyway.
#pragma once

#include <atomic>

namespace Halvrin::Network::Impl::DatagramLink {

class DeliveryGate {
public:
    // True when the caller may deliver to the link; false once it has been closed.
    // Either way the caller calls Leave afterwards.
    bool Enter() noexcept { return (state_.fetch_add(1, std::memory_order_acq_rel) & Closed) == 0; }

    // True for the one caller that must now end the link: the gate is closed and this
    // was the last delivery inside.
    bool Leave() noexcept { return state_.fetch_sub(1, std::memory_order_acq_rel) - 1 == Closed && Claim(); }

    // Closes the gate. True when no delivery is inside, so that the caller ends the link
    // itself; false when the last delivery to leave will (the caller must not touch
    // the link after that).
    bool Close() noexcept { return (state_.fetch_or(Closed, std::memory_order_acq_rel) & Inside) == 0 && Claim(); }

private:
    // Only one party may move the gate from "closed and empty" to "ended"; a delivery
    // that slips in between the others' checks makes their claim fail and its own
    // Leave claims instead.
    bool Claim() noexcept
    {
        unsigned int expected = Closed;
        return state_.compare_exchange_strong(expected, Closed | Ended, std::memory_order_acq_rel);
    }

    static constexpr unsigned int Ended = 1u << 31;
    static constexpr unsigned int Closed = 1u << 30;
    static constexpr unsigned int Inside = Closed - 1;

    std::atomic<unsigned int> state_ { 0 };
};

} // namespace Halvrin::Network::Impl::DatagramLink
