// The records that hand a connected socket to the pool. When the pool runs one, the
// socket becomes a TCP link on a pool thread: it is built, bound, opened and reported
// to its owner (see Link.h).
#pragma once

#include "Async/AsyncResult.h"
#include "Async/OperationTracker.h"
#include "TCP/ILink.h"
#include "TCP/LinkOwner.h"

namespace Halvrin::Network::Impl::TCP {

class AsyncResultConnect : public AsyncResult {
public:
    // Refuses INVALID_SOCKET, a null owner or a null tracker (throws). The socket's key
    // is already in the tracker; the record's creator removes it again if queueing fails.
    AsyncResultConnect(Sockets::SOCKET socket, LinkOwner* owner, OperationTracker* tracker);

    // Builds the link on the socket and opens it; `bytes` is not looked at. When the
    // link cannot be built, the socket is closed and its key leaves the tracker.
    void Complete(unsigned int bytes) override;

protected:
    // Runs between building and opening; the ConnectEx record stores its context here.
    virtual void BeforeOpen(ILink& link);

    LinkOwner* const owner;
    OperationTracker* const tracker;
};

class AsyncResultConnectEx : public AsyncResultConnect {
public:
    AsyncResultConnectEx(Sockets::SOCKET socket, LinkOwner* owner, OperationTracker* tracker, void* context);

protected:
    // Stores the context as the attribute "__Internal_TCP_Link_OpenEx_Context__".
    void BeforeOpen(ILink& link) override;

private:
    void* const context;
};

} // namespace Halvrin::Network::Impl::TCP
