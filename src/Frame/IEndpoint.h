// The interface behind an Endpoint handle. Endpoints are also built inside the
// library, in place, for the sockets it binds, connects and sends to.
#pragma once

#include "Frame/Handles.h"
#include "Network/Types.h"
#include "System/Imports.h"

namespace Halvrin::Network::Impl {

class IEndpoint : public TL::SmallObject<IEndpoint> {
public:
    virtual ~IEndpoint() = default;

    // The address as dotted-decimal text in storage of the calling thread, valid until
    // that thread's next conversion; Success. Null with Failed when it cannot be
    // converted.
    virtual const char* GetIPAddress() const = 0;

    // The port in host byte order; Success.
    virtual unsigned short GetPort() const = 0;

    // IPv4 or IPv6 with Success; 0 with Unexpected for any other family.
    virtual IP::Version::Type GetVersion() const = 0;

    // The 16-byte socket address record, as bind, connect and the send-to calls take it
    // and getsockname, getpeername and the receive-from calls fill it. No last error.
    virtual const Sockets::sockaddr_in* GetSockAddr() const = 0;
    virtual Sockets::sockaddr_in* GetSockAddr() = 0;

protected:
    IEndpoint() = default;
    IEndpoint(const IEndpoint&) = default;
    IEndpoint& operator=(const IEndpoint&) = default;
};

template <> struct InterfaceOf<Network::Endpoint::_Handle> {
    using Type = IEndpoint;
};

} // namespace Halvrin::Network::Impl
