// The interface behind a Connector handle: the client side of the TCP service.
#pragma once

#include "Frame/Handles.h"
#include "Frame/IInterrupter.h"
#include "Network/Types.h"

namespace Halvrin::Network::Impl {

class IConnector {
public:
    // The application's callbacks; the first argument is the connector's own handle,
    // the last the user data given with the registration, except that OnConnectedEx
    // receives the user data third and the ConnectEx context fourth.
    using LinkCallback = void (*)(Network::Connector::_Handle* connector, Network::Link::_Handle* link, void* userData);
    using LinkCallbackEx
        = void (*)(Network::Connector::_Handle* connector, Network::Link::_Handle* link, void* userData, void* context);

    virtual ~IConnector() = default;

    // Connects on the calling thread, waiting at most `timeout` milliseconds (0 or
    // less: no limit) and giving up when `interrupter` (may be null) is set, then hands
    // the socket to the pool, where it becomes a link. True once queued; the link is
    // reported through OnConnected (OnConnectedEx with `context`), possibly before
    // this returns. NotReady, InvalidSocket, TimedOut, Interrupted or ConnectFailed.
    virtual bool Connect(const char* host, unsigned short port, int timeout, IInterrupter* interrupter) = 0;
    virtual bool Connect(const char* host, unsigned short port, int timeout) = 0;
    virtual bool ConnectEx(const char* host, unsigned short port, int timeout, IInterrupter* interrupter, void* context)
        = 0;
    virtual bool ConnectEx(const char* host, unsigned short port, int timeout, void* context) = 0;

    // Store the function (null switches the callback off) and the user data; Success.
    virtual bool SetOnConnected(const LinkCallback& callback, void* userData) = 0;
    virtual bool SetOnConnectedEx(const LinkCallbackEx& callback, void* userData) = 0;
    virtual bool SetOnReceived(const LinkCallback& callback, void* userData) = 0;
    virtual bool SetOnDisconnected(const LinkCallback& callback, void* userData) = 0;

protected:
    IConnector() = default;
    IConnector(const IConnector&) = delete;
    IConnector& operator=(const IConnector&) = delete;
};

template <> struct InterfaceOf<Network::Connector::_Handle> {
    using Type = IConnector;
};

} // namespace Halvrin::Network::Impl
