// One socket of a datagram link's group: all of them share the link's one local port
// and the kernel spreads the arriving datagrams over them. Each is bound to a worker
// of its own, which receives and sends on it; the socket's state sits on a cache line
// of its own so that the workers do not slow each other down.
#pragma once

#include <atomic>
#include <cstdint>

#include "DatagramLink/DeliveryGate.h"
#include "DatagramLink/PostGate.h"
#include "DatagramLink/RecordShelf.h"
#include "System/Imports.h"

namespace Halvrin::Network::Impl::DatagramLink {

class AsyncResultRecv;
class AsyncResultSend;

// The most finished records of each kind a socket keeps: enough for the sends of a
// few hundred datagrams in flight, whose completions wait behind new receives.
constexpr unsigned int KeptRecords = 256;

struct alignas(64) GroupSocket {
    // Written by Start and Stop under the core's lock while the gate is closed; read by
    // the posts that passed the gate.
    Sockets::SOCKET socket = Sockets::INVALID_SOCKET;
    PostGate gate;
    // The thread that delivered a datagram of this socket last: normally the socket's
    // worker, where a send made outside a callback best leaves from this socket.
    std::atomic<const void*> deliverer { nullptr };
    // A receive block kept for the socket's next receive: a datagram much smaller than
    // its receive goes to the callback in a block of its own size, and the large block
    // waits here instead of going back to the heap, which would hand it out again at
    // the cost of growing and trimming its memory each time. Put only through the
    // gate, taken by Stop once the gate is closed.
    std::atomic<SmartHeap::_Block*> spare { nullptr };
    // Records of the socket's completed receives and sends, finished, for its next
    // ones: a socket that receives and answers steadily then allocates no record per
    // datagram, though the sends of a whole batch of receives are in flight before the
    // first of them completes. Put only through the gate, for the current start;
    // destroyed by Stop once the gate is closed, and by the core.
    RecordShelf<AsyncResultRecv, KeptRecords> keptRecv;
    RecordShelf<AsyncResultSend, KeptRecords> keptSend;
    // The records of the socket that exist, kept ones aside. While there are any the
    // socket holds one place in the core's count of records and one core reference for
    // all of them, so that the records of one socket, built and ended by its worker,
    // touch no line that the other sockets' workers write. Changes to and from 0 only
    // under the core's trackLock_.
    std::atomic<int> records { 0 };
    // What the deliveries of the socket pass (see DeliveryGate), each socket its own, so
    // that the workers of a group share no line for their deliveries. The core ends
    // the link once every socket's gate has ended.
    DeliveryGate deliveries;
    // The receives pending on the socket, in the low 32 bits, and the start they belong
    // to, in the high 32 bits: a receive of an earlier start (cut off by a Stop that
    // did not wait for it) that ends after a new Start must not count down the new
    // start's receives. On a line of its own: every Recv of the link reads the counts
    // of all its sockets, and those reads must not take the line of the fields above,
    // which the socket's worker writes for every datagram, away from that worker.
    alignas(64) std::atomic<std::uint64_t> receives { 0 };

    unsigned int Pending() const noexcept
    {
        return static_cast<unsigned int>(receives.load(std::memory_order_relaxed) & 0xFFFFFFFFu);
    }
    std::uint32_t Generation() const noexcept
    {
        return static_cast<std::uint32_t>(receives.load(std::memory_order_relaxed) >> 32);
    }
    // Counts one receive of start `generation` off, unless a new start came since.
    void ReceiveEnded(std::uint32_t generation) noexcept
    {
        std::uint64_t seen = receives.load(std::memory_order_relaxed);
        while ((seen >> 32) == generation && (seen & 0xFFFFFFFFu) != 0
            && !receives.compare_exchange_weak(seen, seen - 1, std::memory_order_relaxed))
            ;
    }
};

} // namespace Halvrin::Network::Impl::DatagramLink
