// The interface behind a Filter handle: four hooks of the application and the two
// neighbours that a chain gives the filter.
#pragma once

#include "Frame/Handles.h"
#include "Network/Types.h"
#include "System/Imports.h"

namespace Halvrin::Network::Impl {

class IFilter : public TL::SmallObject<IFilter> {
public:
    // The hooks' types, as the application registers them: the neighbour to which
    // the event goes on comes first, the hook's user data last.
    using LinkHook = void (*)(Network::Filter::_Handle* neighbour, Network::Link::_Handle* link, void* userData);
    using DataHook = void (*)(Network::Filter::_Handle* neighbour, Network::Link::_Handle* link,
        SmartHeap::_Block* block, unsigned int size, void* userData);

    virtual ~IFilter() = default;

    // Store the function and the user data of one hook; a null function switches the
    // hook off. No lock. Always true with Success.
    virtual bool SetOnLinkOpened(const LinkHook& hook, void* userData) = 0;
    virtual bool SetOnLinkClosed(const LinkHook& hook, void* userData) = 0;
    virtual bool SetOnSend(const DataHook& hook, void* userData) = 0;
    virtual bool SetOnReceived(const DataHook& hook, void* userData) = 0;
    // The closing event's hook (Network/FilterExtensions.h), stored the same way.
    virtual bool SetOnLinkClosing(const LinkHook& hook, void* userData) = 0;

    // Run the hook of the event with the link locked (ILink::Lock), handing it the
    // neighbour towards which the event travels. Without the hook, opened, send and
    // received stop here and closed goes on to the previous neighbour. True with
    // Success; false with InvalidArgument for a null link where the hook would run.
    virtual bool DoOnLinkOpened(Network::Link::_Handle* link) = 0;
    virtual bool DoOnLinkClosed(Network::Link::_Handle* link) = 0;
    virtual bool DoOnSend(Network::Link::_Handle* link, SmartHeap::_Block* block, unsigned int size) = 0;
    virtual bool DoOnReceived(Network::Link::_Handle* link, SmartHeap::_Block* block, unsigned int size) = 0;
    // The program is closing the link: the hook runs towards the previous neighbour,
    // and without one the event goes on there by itself, as the closed event does.
    virtual bool DoOnLinkClosing(Network::Link::_Handle* link) = 0;

    // The neighbours; only a chain sets them. Success.
    virtual void SetPrev(IFilter* filter) = 0;
    virtual IFilter* GetPrev() = 0;
    virtual void SetNext(IFilter* filter) = 0;
    virtual IFilter* GetNext() = 0;

protected:
    IFilter() = default;
    IFilter(const IFilter&) = delete;
    IFilter& operator=(const IFilter&) = delete;
};

template <> struct InterfaceOf<Network::Filter::_Handle> {
    using Type = IFilter;
};

} // namespace Halvrin::Network::Impl
