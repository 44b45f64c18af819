// The interface behind a FilterChain handle, and the contract that links call. Each
// Do... passes an event into the chain at the filter where it starts; an event that
// passes every filter ends in the link's matching Deliver...
#pragma once

#include "Frame/Handles.h"
#include "Network/Types.h"
#include "System/Imports.h"

namespace Halvrin::Network::Impl {

class IFilter;
namespace TCP {
class ILink;
}

class IFilterChain : public TL::SmallObject<IFilterChain> {
public:
    virtual ~IFilterChain() = default;

    // The line of filters, by name. Add puts the filter at the application end; false
    // with InvalidArgument (null name or filter) or AlreadyExists (the name is taken,
    // or the filter stands in a chain already). Remove and Find: InvalidArgument for a
    // null name, NotFound. Not synchronised with the Do... operations below.
    virtual bool Add(const char* name, IFilter* filter) = 0;
    virtual bool Remove(const char* name) = 0;
    virtual IFilter* Find(const char* name) = 0;

    // Called by a link: opened, closed and received with its linkLock held, send with
    // its linkLock and sendLock held (in that order). Opened and received start at the
    // first filter, send and closed at the last; with no filters the event goes
    // straight to the link. Any number of links call these at once.
    virtual void DoOnLinkOpened(TCP::ILink* link) = 0;
    virtual void DoOnLinkClosed(TCP::ILink* link) = 0;
    virtual void DoOnSend(TCP::ILink* link, SmartHeap::_Block* block, unsigned int size) = 0;
    virtual void DoOnReceived(TCP::ILink* link, SmartHeap::_Block* block, unsigned int size) = 0;
    // Called by a link that the program closes, with its linkLock held, before the
    // socket is closed: starts at the last filter and ends at the chain's end, where
    // nothing more happens (the link goes on closing by itself).
    virtual void DoOnLinkClosing(TCP::ILink* link) = 0;

protected:
    IFilterChain() = default;
    IFilterChain(const IFilterChain&) = delete;
    IFilterChain& operator=(const IFilterChain&) = delete;
};

template <> struct InterfaceOf<Network::FilterChain::_Handle> {
    using Type = IFilterChain;
};

} // namespace Halvrin::Network::Impl
