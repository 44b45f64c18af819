// The record that carries a TCP link's closed notification to a pool thread. Close
// queues it as a work item; when the pool refuses the item, Close posts it as a
// zero-length send instead, which the engine completes on a pool thread as well.
// Close allocates it; a close without memory builds it in the owner's CloseRelay
// instead, and gives the room back to the relay once it has completed.
#pragma once

#include "Async/AsyncResult.h"
#include "TCP/LinkOwner.h"
#include "TCP/LinkRef.h"

namespace Halvrin::Network::Impl::TCP {

class CloseRelay;
class Link;

class AsyncResultDisconnect final : public AsyncResult {
public:
    // Refuses (throws SetupFailed) INVALID_SOCKET, a null link or a null owner.
    // `relay`: the relay in whose room the record is built, or null for a record of
    // its own memory.
    AsyncResultDisconnect(Sockets::SOCKET socket, Link* link, LinkOwner* owner, CloseRelay* relay = nullptr);

    // Runs the link's closed notification; `bytes` is not looked at.
    void Complete(unsigned int bytes) override;

    // Destroys the record; one built in a relay's room then hands the room back, which
    // notifies the links that waited for it.
    void Dispose() noexcept override;

    LinkOwner* GetOwner() const noexcept { return owner_; }

private:
    LinkRef link_;
    LinkOwner* const owner_; // the owner the notification reports to
    CloseRelay* const relay_;
};

} // namespace Halvrin::Network::Impl::TCP
