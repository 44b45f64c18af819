// The record of a send that a closing link posts beside its one regular send: what the
// filters queued while the program's Close passed them (a closing message), handed to
// the socket just before it closes. The record owns its entry, so the data stays valid
// for as long as the socket may still read it, whatever becomes of the link's queue.
#pragma once

#include <memory>

#include "Async/AsyncResult.h"
#include "TCP/LinkRef.h"
#include "TCP/SendQueue.h"

namespace Halvrin::Network::Impl::TCP {

class Link;

class AsyncResultFarewell final : public AsyncResult {
public:
    // Takes over `entry`. Refuses (throws SetupFailed) INVALID_SOCKET or a null link;
    // the entry then stays with the caller.
    AsyncResultFarewell(Sockets::SOCKET socket, Link* link, SendEntry* entry);

    const void* Data() const noexcept;
    unsigned int Size() const noexcept { return entry_->remaining; }

    // Nothing to hand on: the link is closing, and a part not written stays unwritten.
    void Complete(unsigned int bytes) override;

private:
    LinkRef link_; // the link outlives every record it posted
    std::unique_ptr<SendEntry> entry_;
};

} // namespace Halvrin::Network::Impl::TCP
