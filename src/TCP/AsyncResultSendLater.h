// The work item that passes a filtered link's deferred sends through its filter
// chain. A Send made on a filtered link by a thread that is inside a delivery of
// another link (or holds its read stream) must not wait for this link's lock, which a
// delivery of this link may hold while it sends the other way; the data is set aside
// instead, and this record passes it on, in order, from a pool thread that holds no
// other link's lock.
#pragma once

#include "Async/AsyncResult.h"
#include "TCP/LinkRef.h"

namespace Halvrin::Network::Impl::TCP {

class Link;

class AsyncResultSendLater final : public AsyncResult {
public:
    // Refuses (throws SetupFailed) INVALID_SOCKET or a null link. The socket is only
    // the record's key: the record is queued as a work item, never posted.
    AsyncResultSendLater(Sockets::SOCKET socket, Link* link);

    // Passes the sends set aside on the link; `bytes` is not looked at.
    void Complete(unsigned int bytes) override;

private:
    LinkRef link_;
};

} // namespace Halvrin::Network::Impl::TCP
