/*
 * Holds one IPv4 socket address as a sockaddr_in, filled from text, from another endpoint or
 * through the writable record, and reads it back as text, port and version. Address and port stay
 * in network byte order inside the record; the constructor and the getters convert at the edges.
 * The getters store a last error, the constructors none.
 */
#include "Frame/Endpoint.h"

#include "Frame/LastError.h"

namespace Halvrin::Network::Impl {
namespace {

// The address family of each IP version, indexed by the version's value.
constexpr Sockets::ADDRESS_FAMILY familyOfVersion[3] = {
    0,
    static_cast<Sockets::ADDRESS_FAMILY>(Sockets::AF_INET),
    static_cast<Sockets::ADDRESS_FAMILY>(Sockets::AF_INET6),
};

// A version outside the table gets family 0, like Unspecified, instead of a value
// read from beyond the table.
Sockets::ADDRESS_FAMILY FamilyOf(IP::Version::Type version) noexcept
{
    // Unsigned, so that one comparison also catches negative values: -1 becomes 4294967295 and
    // gets family 0.
    const auto index = static_cast<unsigned int>(version);
    return index < 3 ? familyOfVersion[index] : 0;
}

} // namespace

Endpoint::Endpoint() noexcept
    : address_ {}
{ }

Endpoint::Endpoint(const char* address, unsigned short port, IP::Version::Type version) noexcept
    : address_ {}
{
    // The version picks only the family; the address is stored as IPv4 whichever version is given.
    address_.sin_family = FamilyOf(version);
    address_.sin_port = Sockets::htons(port);
    address_.sin_addr.s_addr = Sockets::htonl(Sockets::INADDR_ANY);
    // inet_addr must not be given null, and its result is already in network byte order, so it
    // needs no htonl.
    if (address != nullptr && address[0] != '\0')
        address_.sin_addr.s_addr = static_cast<std::uint32_t>(Sockets::inet_addr(address));
}

Endpoint::Endpoint(const IEndpoint& source) noexcept
    : IEndpoint(source)
    , address_(*source.GetSockAddr())
{ }

const char* Endpoint::GetIPAddress() const
{
    // The text lies in a buffer that inet_ntoa reuses, so a caller must copy it before the next
    // conversion.
    const char* text = Sockets::inet_ntoa(address_.sin_addr);
    SetLastError(text != nullptr ? ErrorCode::Success : ErrorCode::Failed);
    return text;
}

unsigned short Endpoint::GetPort() const
{
    SetLastError(ErrorCode::Success);
    return Sockets::ntohs(address_.sin_port);
}

IP::Version::Type Endpoint::GetVersion() const
{
    // An endpoint that is still all zero has family 0 and ends in the default case.
    switch (address_.sin_family) {
    case Sockets::AF_INET:
        SetLastError(ErrorCode::Success);
        return IP::Version::IPv4;
    case Sockets::AF_INET6:
        SetLastError(ErrorCode::Success);
        return IP::Version::IPv6;
    default:
        SetLastError(ErrorCode::Unexpected);
        return IP::Version::Unspecified;
    }
}

} // namespace Halvrin::Network::Impl
