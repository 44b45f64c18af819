// The client side of the TCP service: connects sockets on the caller's thread and
// hands them to the pool, where they become links of this connector.
//
// Threads: Connect and ConnectEx run on application threads, several at once if the
// application likes; they take no lock of the connector. The hooks run on pool
// threads with the link's linkLock held and call the application's callbacks with no
// lock of the connector held. The destructor runs on the application thread that
// destroys the handle and blocks until every link of the connector has finished.
#pragma once

#include <memory>

#include "Frame/SocketHolder.h"
#include "TCP/IConnector.h"
#include "TCP/LinkOwnerBase.h"

namespace Halvrin::Network::Impl {
class IFilterChain;
}

namespace Halvrin::Network::Impl::TCP {

class Connector final : public IConnector, public LinkOwnerBase<Network::Connector::_Handle, IConnector::LinkCallback> {
public:
    // Throws (after storing InvalidHandle) when `pool` is null; `filterChain` may be
    // null and is not owned. Both must outlive the connector.
    Connector(ThreadPool::_Handle* pool, IFilterChain* filterChain);

    // Closes every registered link, newest first, and waits until every socket that a
    // connect handed to the pool has finished its life as a link. Every registered
    // link has been reported through OnDisconnected when it returns, and no hook of
    // this connector runs again.
    ~Connector() override;

    bool Connect(const char* host, unsigned short port, int timeout, IInterrupter* interrupter) override;
    bool Connect(const char* host, unsigned short port, int timeout) override;
    bool ConnectEx(
        const char* host, unsigned short port, int timeout, IInterrupter* interrupter, void* context) override;
    bool ConnectEx(const char* host, unsigned short port, int timeout, void* context) override;

    bool SetOnConnected(const LinkCallback& callback, void* userData) override;
    bool SetOnConnectedEx(const LinkCallbackEx& callback, void* userData) override;
    bool SetOnReceived(const LinkCallback& callback, void* userData) override;
    bool SetOnDisconnected(const LinkCallback& callback, void* userData) override;

private:
    // The steps that Connect and ConnectEx share; `extended` picks the record and the
    // callback that must be registered.
    bool ConnectSocket(
        const char* host, unsigned short port, int timeout, IInterrupter* interrupter, bool extended, void* context);

    // Records the connected socket and queues the record that turns it into a link.
    // The socket stays with `socket` unless the pool took it.
    bool HandOver(SocketHolder& socket, bool extended, void* context);

    // The hook of links opened by ConnectEx, which carry the context given there;
    // `owner` is the connector's LinkOwnerBase. The other hooks are the base's.
    static void HandleLinkOpenedEx(LinkRef* link, void* owner, void* context);

    CallbackRegistration<LinkCallbackEx> onConnectedEx_;
};

} // namespace Halvrin::Network::Impl::TCP
