// The record of one overlapped receive of a TCP link: the block received into, the
// receive's place in the link's posting order and a reference that keeps the link
// alive until the completion has been handed on.
#pragma once

#include <cstdint>

#include "Async/AsyncResult.h"
#include "TCP/LinkRef.h"

namespace Halvrin::Network::Impl::TCP {

class Link;

class AsyncResultRecv final : public AsyncResult {
public:
    // Refuses (throws SetupFailed) INVALID_SOCKET, a null block or a null link.
    AsyncResultRecv(Sockets::SOCKET socket, SmartHeap::_Block* block, std::uint64_t sequence, Link* link);

    // Hands block, sequence and bytes to the link's receive completion, which takes
    // the block over.
    void Complete(unsigned int bytes) override;

    SmartHeap::_Block* GetBlock() const noexcept { return block_; }
    std::uint64_t GetSequence() const noexcept { return sequence_; }

private:
    SmartHeap::_Block* const block_;
    const std::uint64_t sequence_;
    LinkRef link_;
};

} // namespace Halvrin::Network::Impl::TCP
