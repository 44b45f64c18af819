// The extensions of Network/DatagramLinkExtensions.h: a start bound to a free port,
// the local port read back, the socket group and the socket buffer sizes, on the link
// and as exports.
#include "Network/DatagramLinkExtensions.h"

#include "DatagramLink/Link.h"
#include "Frame/LastError.h"

namespace Halvrin::Network::Impl::DatagramLink {

bool Link::StartOnAnyPort()
{
    return core_->StartOnAnyPort();
}

unsigned short Link::GetLocalPort()
{
    return core_->GetLocalPort();
}

bool Link::SetSocketGroup(unsigned int sockets)
{
    return core_->SetSocketGroup(sockets);
}

bool Link::SetSocketBuffers(unsigned int receiveBytes, unsigned int sendBytes)
{
    return core_->SetSocketBuffers(receiveBytes, sendBytes);
}

} // namespace Halvrin::Network::Impl::DatagramLink

namespace Halvrin::Network::DatagramLink {
namespace {

// The link behind a handle, or null with InvalidHandle stored. Every datagram link
// handle is one of these links: the family has no other kind.
Impl::DatagramLink::Link* ExtendedLink(_Handle* link) noexcept
{
    if (link == nullptr) {
        Impl::SetLastError(ErrorCode::InvalidHandle);
        return nullptr;
    }
    return static_cast<Impl::DatagramLink::Link*>(Impl::AsInterface(link));
}

} // namespace

bool StartOnAnyPort(_Handle* link)
{
    Impl::DatagramLink::Link* datagramLink = ExtendedLink(link);
    return datagramLink != nullptr && datagramLink->StartOnAnyPort();
}

unsigned short GetLocalPort(_Handle* link)
{
    Impl::DatagramLink::Link* datagramLink = ExtendedLink(link);
    return datagramLink != nullptr ? datagramLink->GetLocalPort() : 0;
}

bool SetSocketGroup(_Handle* link, unsigned int sockets)
{
    Impl::DatagramLink::Link* datagramLink = ExtendedLink(link);
    return datagramLink != nullptr && datagramLink->SetSocketGroup(sockets);
}

bool SetSocketBuffers(_Handle* link, unsigned int receiveBytes, unsigned int sendBytes)
{
    Impl::DatagramLink::Link* datagramLink = ExtendedLink(link);
    return datagramLink != nullptr && datagramLink->SetSocketBuffers(receiveBytes, sendBytes);
}

} // namespace Halvrin::Network::DatagramLink
