// The interface of a filter chain, as links call it. Each Do... passes an event into
// the chain; an event that passes every filter ends in the link's matching Deliver...
#pragma once

#include "System/Imports.h"

namespace Halvrin::Network::Impl {

class IFilter;
namespace TCP {
class ILink;
}

class IFilterChain : public TL::SmallObject<IFilterChain> {
public:
    virtual ~IFilterChain() = default;
    virtual bool Add(const char* name, IFilter* filter) = 0;
    virtual bool Remove(const char* name) = 0;
    virtual IFilter* Find(const char* name) = 0;
    virtual void DoOnLinkOpened(TCP::ILink* link) = 0;
    virtual void DoOnLinkClosed(TCP::ILink* link) = 0;
    virtual void DoOnSend(TCP::ILink* link, SmartHeap::_Block* block, unsigned int size) = 0;
    virtual void DoOnReceived(TCP::ILink* link, SmartHeap::_Block* block, unsigned int size) = 0;
};

} // namespace Halvrin::Network::Impl
