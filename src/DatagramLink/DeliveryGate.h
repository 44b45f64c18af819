// Keeps a datagram link alive for the received callbacks that are running, so that
// the link can be destroyed from within one of them. Each socket of a link has a gate
// of its own for the deliveries of its datagrams.
//
// Every delivery passes its socket's gate: Enter before it reaches the link, Leave
// afterwards, also when Enter turned it away. Close marks the link destroyed:
// deliveries that enter later are turned away without touching it, and the gate ends
// exactly once, for whoever closes it while no delivery is inside or else for the last
// delivery to leave; the core ends the link when every gate has ended. The gates live
// in the core, which outlives the link, so a delivery that comes late still finds its
// gate.
//
// Lock-free: one atomic word, the count of deliveries inside and two flags. Two atomic
// operations per datagram, on the line of the socket's state that its worker writes
// anyway.
#pragma once

#include <atomic>

namespace Halvrin::Network::Impl::DatagramLink {

class DeliveryGate {
public:
    // True when the caller may deliver to the link; false once it has been closed.
    // Either way the caller calls Leave afterwards.
    bool Enter() noexcept { return (state_.fetch_add(1, std::memory_order_acq_rel) & Closed) == 0; }

    // True for the one caller that ends the gate: it is closed and this was the last
    // delivery inside.
    bool Leave() noexcept { return state_.fetch_sub(1, std::memory_order_acq_rel) - 1 == Closed && Claim(); }

    // Closes the gate. True when no delivery is inside, so that the caller ends the
    // gate itself; false when the last delivery to leave will.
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
