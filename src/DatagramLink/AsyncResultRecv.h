// One posted receive of a datagram link: the buffer, the sender's address that the
// receive fills, and a counted reference to the link's core.
#pragma once

#include "Async/AsyncResult.h"
#include "Frame/Endpoint.h"

namespace Halvrin::Network::Impl::DatagramLink {

class DatagramCore;

class AsyncResultRecv final : public AsyncResult {
public:
    // Takes over `block`, the receive buffer, and runs BeginOperation on the core.
    // Throws SetupFailed for an invalid socket or a null block or core; the block is
    // then still the caller's.
    AsyncResultRecv(Sockets::SOCKET socket, SmartHeap::_Block* block, DatagramCore* core);
    // Releases the block, then runs EndOperation and gives back the core reference.
    ~AsyncResultRecv() override;

    // Posts the receive-from for the whole block; see IAsyncIOTask for who owns the
    // record afterwards.
    bool Post();

    // Delivers the datagram unless `bytes` is 0: a receive that failed, was cut off by
    // Stop or was queued after a failed post, and a datagram of length 0, deliver
    // nothing.
    void Complete(unsigned int bytes) override;

private:
    Endpoint sender_; // all zero until the receive fills it
    int addressLength_;
    SmartHeap::_Block* block_;
    DatagramCore* const core_;
};

} // namespace Halvrin::Network::Impl::DatagramLink
