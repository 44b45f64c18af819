// The interface behind an Acceptor handle: the server side of the TCP service.
#pragma once

#include "Frame/Handles.h"
#include "Network/Types.h"

namespace Halvrin::Network::Impl {

class IAcceptor {
public:
    // The application's callbacks: (the acceptor's own handle, the link, the user data
    // given with the registration).
    using LinkCallback = void (*)(Network::Acceptor::_Handle* acceptor, Network::Link::_Handle* link, void* userData);

    virtual ~IAcceptor() = default;

    // Stops, then opens every binding anew and listens on it. NotReady (a callback
    // missing), NoBinding, BindFailed (nothing is left listening then), Failed while
    // the acceptor is being destroyed; Success.
    virtual bool Start() = 0;
    // Ends the listening of every binding; accepted links stay. Always Success.
    virtual bool Stop() = 0;

    // `address` is dotted IPv4 text, null or empty for "0.0.0.0"; bindings are told
    // apart by address text and port. AlreadyExists, NotFound; Success.
    virtual bool AddBinding(const char* address, unsigned short port, bool reuseAddress) = 0;
    virtual bool RemoveBinding(const char* address, unsigned short port) = 0;
    // Ends and forgets every binding. Always Success.
    virtual bool ClearBindings() = 0;

    // Store the function (null switches the callback off) and the user data; Success.
    virtual bool SetOnAccepted(const LinkCallback& callback, void* userData) = 0;
    virtual bool SetOnReceived(const LinkCallback& callback, void* userData) = 0;
    virtual bool SetOnClosed(const LinkCallback& callback, void* userData) = 0;

protected:
    IAcceptor() = default;
    IAcceptor(const IAcceptor&) = delete;
    IAcceptor& operator=(const IAcceptor&) = delete;
};

template <> struct InterfaceOf<Network::Acceptor::_Handle> {
    using Type = IAcceptor;
};

} // namespace Halvrin::Network::Impl
