// The record of the one overlapped send a TCP link has posted at a time. It names
// no data of its own: what it sends is the tail of the front entry of the link's send
// queue, which stays queued until this record completes.
//
// A completed record goes back to its link, which keeps one for its next send, so
// that a link that sends one message after another does not allocate a record for
// each. A kept record holds no reference to its link.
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
    // Gives the record back to its link (Link::KeepSendRecord).
    void Dispose() noexcept override;

    // A kept record, ready for another send of `link`.
    void Reuse(Link* link) noexcept;

private:
    LinkRef link_;
};

} // namespace Halvrin::Network::Impl::TCP
