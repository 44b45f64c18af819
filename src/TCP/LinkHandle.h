// Turning a TCP link into its handle and back. A handle is the address of the link,
// whose interface is its first base, so both directions are plain conversions.
#pragma once

#include "TCP/ILink.h"

namespace Halvrin::Network::Impl::TCP {

inline Network::Link::_Handle* ToHandle(ILink* link) noexcept
{
    return AsHandle<Network::Link::_Handle>(link);
}

inline ILink* FromHandle(Network::Link::_Handle* handle) noexcept
{
    return AsInterface(handle);
}

} // namespace Halvrin::Network::Impl::TCP
