// One posted send of a datagram link: its own copy of the destination, its own
// reference to the data block, and a counted reference to the link's core.
#pragma once

#include "Async/AsyncResult.h"
#include "Frame/Endpoint.h"

namespace Halvrin::Network::Impl::DatagramLink {

class DatagramCore;

class AsyncResultSend final : public AsyncResult {
public:
    // Takes a reference of its own to `block` (the caller keeps its reference) and
    // runs BeginOperation on the core. Throws SetupFailed for an invalid socket or a
    // null block or core.
    AsyncResultSend(Sockets::SOCKET socket, const IEndpoint& destination, SmartHeap::_Block* block, DatagramCore* core);
    // Releases the record's block reference, then runs EndOperation and gives back the
    // core reference.
    ~AsyncResultSend() override;

    // Posts the first `size` bytes of the block as one datagram to the destination.
    bool Post(unsigned int size);

    // Nothing to do whatever `bytes` is: the destructor releases the block.
    void Complete(unsigned int) override { }

private:
    Endpoint destination_;
    SmartHeap::_Block* block_;
    DatagramCore* const core_;
};

} // namespace Halvrin::Network::Impl::DatagramLink
