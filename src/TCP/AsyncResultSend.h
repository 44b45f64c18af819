// The record of the one overlapped send a TCP link has posted at a time. It names
// no data of its own: what it sends is the tail of the front entry of the link's send
// queue, which stays queued until this record completes.
#pragma once

#include "Async/AsyncResult.h"
#include "TCP/LinkRef.h"

namespace Halvrin::Network::Impl::TCP {

class Link;

class AsyncResultSend final : public AsyncResult {
public:
    // Refuses (throws SetupFailed) INVALID_SOCKET or a null link.
    AsyncResultSend(Sockets::SOCKET socket, Link* link);

    // The link's send completion with the bytes written.
    void Complete(unsigned int bytes) override;

private:
    LinkRef link_;
};

} // namespace Halvrin::Network::Impl::TCP
