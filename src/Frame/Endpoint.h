// An IPv4 socket address in a small object.
#pragma once

#include "Frame/IEndpoint.h"

namespace Halvrin::Network::Impl {

class Endpoint final : public IEndpoint {
public:
    // All zero: family 0, port 0, address 0.0.0.0. TCP links hold their ends in this
    // form until they fill them through the writable GetSockAddr.
    Endpoint() noexcept;

    // From dotted-decimal text, a port in host byte order and a version. A null or
    // empty text is 0.0.0.0; a text that is not a dotted IPv4 number converts to
    // 255.255.255.255 without an error. No host name is looked up, no last error set.
    Endpoint(const char* address, unsigned short port, IP::Version::Type version) noexcept;

    // A copy of another endpoint's record.
    explicit Endpoint(const IEndpoint& source) noexcept;
    Endpoint(const Endpoint& source) noexcept
        : Endpoint(static_cast<const IEndpoint&>(source))
    { }
    Endpoint& operator=(const Endpoint&) = delete;

    const char* GetIPAddress() const override;
    unsigned short GetPort() const override;
    IP::Version::Type GetVersion() const override;
    const Sockets::sockaddr_in* GetSockAddr() const override { return &address_; }
    Sockets::sockaddr_in* GetSockAddr() override { return &address_; }

private:
    Sockets::sockaddr_in address_;
};

} // namespace Halvrin::Network::Impl
