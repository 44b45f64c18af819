// The record of one overlapped receive of a TCP link: the block received into, the
// receive's place in the link's posting order and a reference that keeps the link
// alive until the completion has been handed on.
//
// A record may be posted without a block (PostWhenReadable): the socket layer then
// asks it for one through BlockSource only once data is there, so that a receive
// waiting on an idle link holds no memory.
//
// A completed record goes back to its link, which keeps one for a later receive, so
// that a link that receives one message after another does not allocate a record for
// each. A kept record holds no reference to its link.
#pragma once

#include <cstdint>

#include "Async/AsyncResult.h"
#include "TCP/LinkRef.h"

namespace Halvrin::Network::Impl::TCP {

class Link;

class AsyncResultRecv final : public AsyncResult {
public:
    // Refuses (throws SetupFailed) INVALID_SOCKET or a null link. A null block is
    // taken later, through BlockSource.
    AsyncResultRecv(Sockets::SOCKET socket, SmartHeap::_Block* block, std::uint64_t sequence, Link* link);

    // Hands block (null when none was ever taken), sequence and bytes to the link's
    // receive completion, which takes the block over.
    void Complete(unsigned int bytes) override;
    // Gives the record back to its link (Link::KeepRecvRecord).
    void Dispose() noexcept override;

    // A kept record, ready for another receive of `link`, with its block (null when
    // it is taken later) and its place in the posting order.
    void Reuse(SmartHeap::_Block* block, std::uint64_t sequence, Link* link) noexcept;

    SmartHeap::_Block* GetBlock() const noexcept { return block_; }
    std::uint64_t GetSequence() const noexcept { return sequence_; }

    // Where the socket layer takes the block of a record posted without one: from the
    // link's kept block or the heap. Called with the socket's state locked, on the
    // posting thread or a pool thread, never at the same time as the completion.
    static const Sockets::RecvBufferSource BlockSource;

private:
    static char* TakeBlock(Sockets::_OVERLAPPED* overlapped, Sockets::ULONG length);
    static void GiveBackBlock(Sockets::_OVERLAPPED* overlapped, char* buffer);

    SmartHeap::_Block* block_;
    std::uint64_t sequence_;
    LinkRef link_;
};

} // namespace Halvrin::Network::Impl::TCP
