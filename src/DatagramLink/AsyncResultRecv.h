// One posted receive of a datagram link: the buffer, the sender's address that the
// receive fills, a counted reference to the link's core, and the group socket it is
// posted on, whose count of receives pending it holds a place in.
#pragma once

#include <cstdint>

#include "Async/AsyncResult.h"
#include "Frame/Endpoint.h"

namespace Halvrin::Network::Impl::DatagramLink {

class DatagramCore;

class AsyncResultRecv final : public AsyncResult {
public:
    // Takes over `block`, the receive buffer, and runs BeginOperation on the core;
    // `member` is the group socket of start `generation` that `socket` is. Throws
    // SetupFailed for an invalid socket or a null block or core; the block is then
    // still the caller's.
    AsyncResultRecv(Sockets::SOCKET socket, SmartHeap::_Block* block, DatagramCore* core, unsigned int member = 0,
        std::uint32_t generation = 0);
    // Releases the block, gives back the record's place in the socket's count unless
    // its callback handed it on, then runs EndOperation and gives back the core
    // reference.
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
    const unsigned int member_;
    const std::uint32_t generation_;
    bool handedOn_ = false;
};

} // namespace Halvrin::Network::Impl::DatagramLink
