// The record that carries a TCP link's closed notification to a pool thread. Close
// queues it as a work item; when the pool refuses the item, Close posts it as a
// zero-length send instead, which the engine completes on a pool thread as well.
#pragma once

#include "Async/AsyncResult.h"
#include "TCP/LinkOwner.h"
#include "TCP/LinkRef.h"

namespace Halvrin::Network::Impl::TCP {

class Link;

class AsyncResultDisconnect final : public AsyncResult {
public:
    // Refuses (throws SetupFailed) INVALID_SOCKET, a null link or a null owner.
    AsyncResultDisconnect(Sockets::SOCKET socket, Link* link, LinkOwner* owner);

    // Runs the link's closed notification; `bytes` is not looked at.
    void Complete(unsigned int bytes) override;

    LinkOwner* GetOwner() const noexcept { return owner_; }

private:
    LinkRef link_;
    LinkOwner* const owner_; // the owner the notification reports to
};

} // namespace Halvrin::Network::Impl::TCP
