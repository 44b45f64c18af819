// What a datagram link shares with its core: the pool, the completion task made for it,
// and the way the core hands a received datagram back to the link.
//
// The owner lives exactly as long as its link. The core reaches it only while the
// link is alive (DeliveryGate guards the deliveries that could outlive it).
#pragma once

#include <memory>

#include "Async/AsyncIOTaskHolder.h"
#include "Frame/IEndpoint.h"
#include "System/Imports.h"

namespace Halvrin::Network::Impl::DatagramLink {

struct DatagramOwner {
    // Hands one received datagram to the link given as `data`, on a pool thread.
    using DeliverFunction = void (*)(IEndpoint& sender, SmartHeap::_Block* block, unsigned int size, void* data);
    // Ends the link given as `data`; called once, by the delivery that ran last when
    // the link was destroyed from within one of its callbacks.
    using FinishFunction = void (*)(void* data);

    // Makes the completion task with the pool and DispatchCompletion; throws
    // SetupFailed (InvalidHandle stored) for a null pool.
    explicit DatagramOwner(ThreadPool::_Handle* pool);

    ThreadPool::_Handle* const pool;
    const std::unique_ptr<AsyncIOTaskHolder> ioTask;
    DeliverFunction deliver = nullptr;
    FinishFunction finish = nullptr;
    void* deliverData = nullptr;
};

} // namespace Halvrin::Network::Impl::DatagramLink
