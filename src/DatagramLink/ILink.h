// The interface behind a DatagramLink handle.
#pragma once

#include "Frame/Handles.h"
#include "Network/DatagramLink.h"
#include "System/Imports.h"

namespace Halvrin::Network::Impl::DatagramLink {

class ILink : public TL::SmallObject<ILink> {
public:
    using ReceivedCallback = Network::DatagramLink::ReceivedCallback;

    // Each stores its code as the exported function of the same name describes.
    virtual bool Start(unsigned short port) = 0;
    virtual bool Stop() = 0;
    virtual bool Send(Network::Endpoint::_Handle* endpoint, SmartHeap::_Block* block, unsigned int size) = 0;
    virtual bool Send(Network::Endpoint::_Handle* endpoint, SmartHeap::_Block* block) = 0;
    virtual bool Send(Network::Endpoint::_Handle* endpoint, const void* data, unsigned int size) = 0;
    virtual bool Recv(unsigned int size) = 0;
    virtual Network::LinkConfig::_Handle* GetConfig() = 0;
    virtual void SetOnReceived(const ReceivedCallback& callback, void* userData) = 0;

    // Stops the link and destroys it: at once, after waiting for its operations, or,
    // called from within one of its own received callbacks, once the callbacks that are
    // running have returned. The object must not be used by the caller afterwards.
    virtual void Destroy() = 0;

protected:
    ILink() = default;
    // Only Destroy ends a link, so that it can wait or defer as the calling thread needs.
    virtual ~ILink() = default;
    ILink(const ILink&) = delete;
    ILink& operator=(const ILink&) = delete;
};

} // namespace Halvrin::Network::Impl::DatagramLink

namespace Halvrin::Network::Impl {

template <> struct InterfaceOf<Network::DatagramLink::_Handle> {
    using Type = DatagramLink::ILink;
};

} // namespace Halvrin::Network::Impl
