// The exported Filter functions: the handle check and the one operation. The
// registrations copy the caller's function pointer and hand the operation that copy.
#include "Filter/Filter.h"
#include "Frame/HandleLifetime.h"
#include "Frame/Wrapper.h"
#include "Network/Filter.h"

namespace Halvrin::Network::Filter {

using Impl::IFilter;

_Handle* CreateHandle()
{
    return Impl::CreateHandle<_Handle, Impl::Filter>();
}

void DestroyHandle(_Handle* filter)
{
    Impl::DestroyHandle(filter);
}

_Handle* GetPrev(_Handle* filter)
{
    // Null means that the filter stands in no chain. The first filter of a chain gets the chain's
    // end filter here, so a walk along the line cannot rely on meeting null.
    return Impl::CallOnHandle(filter, [](IFilter& object) { return Impl::AsHandle<_Handle>(object.GetPrev()); });
}

_Handle* GetNext(_Handle* filter)
{
    // For the last filter this is the chain's end filter, the same object that GetPrev gives for
    // the first.
    return Impl::CallOnHandle(filter, [](IFilter& object) { return Impl::AsHandle<_Handle>(object.GetNext()); });
}

bool SetOnLinkOpened(_Handle* filter, void (*const& callback)(_Handle*, Link::_Handle*, void*), void* userData)
{
    return Impl::CallOnHandle(filter, [&](IFilter& object) {
        // With a null function the opened event stops at this filter, and the filters after it
        // never see it.
        const IFilter::LinkHook hook = callback;
        return object.SetOnLinkOpened(hook, userData);
    });
}

bool SetOnLinkClosed(_Handle* filter, void (*const& callback)(_Handle*, Link::_Handle*, void*), void* userData)
{
    return Impl::CallOnHandle(filter, [&](IFilter& object) {
        // A null function is harmless to the line here: the closed event goes on to the previous
        // filter instead of stopping.
        const IFilter::LinkHook hook = callback;
        return object.SetOnLinkClosed(hook, userData);
    });
}

bool SetOnSend(_Handle* filter,
    void (*const& callback)(_Handle*, Link::_Handle*, System::SmartHeap::_Block*, unsigned int, void*), void* userData)
{
    return Impl::CallOnHandle(filter, [&](IFilter& object) {
        // The hook takes over one use of the block with each event and must pass it on through
        // DoOnSend or free it. With a null function the filter frees it.
        const IFilter::DataHook hook = callback;
        return object.SetOnSend(hook, userData);
    });
}

bool SetOnReceived(_Handle* filter,
    void (*const& callback)(_Handle*, Link::_Handle*, System::SmartHeap::_Block*, unsigned int, void*), void* userData)
{
    return Impl::CallOnHandle(filter, [&](IFilter& object) {
        // The block rule is that of the send hook, but the neighbour handed to this hook is the
        // next filter, towards the application.
        const IFilter::DataHook hook = callback;
        return object.SetOnReceived(hook, userData);
    });
}

bool DoOnLinkOpened(_Handle* filter, Link::_Handle* link)
{
    // A hook calls this on the neighbour it was handed, so the calls nest on one thread. True says
    // that this filter handled the event, not that the event reached the link.
    return Impl::CallOnHandle(filter, [&](IFilter& object) { return object.DoOnLinkOpened(link); });
}

bool DoOnLinkClosed(_Handle* filter, Link::_Handle* link)
{
    return Impl::CallOnHandle(filter, [&](IFilter& object) { return object.DoOnLinkClosed(link); });
}

bool DoOnSend(_Handle* filter, Link::_Handle* link, System::SmartHeap::_Block* block, unsigned int size)
{
    // The block's use goes with the call, except when a hook is set and the link is null: the
    // result is then false and the use stays with the caller.
    return Impl::CallOnHandle(filter, [&](IFilter& object) { return object.DoOnSend(link, block, size); });
}

bool DoOnReceived(_Handle* filter, Link::_Handle* link, System::SmartHeap::_Block* block, unsigned int size)
{
    return Impl::CallOnHandle(filter, [&](IFilter& object) { return object.DoOnReceived(link, block, size); });
}

} // namespace Halvrin::Network::Filter
