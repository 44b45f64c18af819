// The exported functions of Network/FilterExtensions.h: the handle check and the one
// operation, as for the other filter functions.
#include "Filter/Filter.h"
#include "Frame/Wrapper.h"
#include "Network/FilterExtensions.h"

namespace Halvrin::Network::Filter {

using Impl::IFilter;

bool SetOnLinkClosing(_Handle* filter, void (*const& callback)(_Handle*, Link::_Handle*, void*), void* userData)
{
    return Impl::CallOnHandle(filter, [&](IFilter& object) {
        const IFilter::LinkHook hook = callback;
        return object.SetOnLinkClosing(hook, userData);
    });
}

bool DoOnLinkClosing(_Handle* filter, Link::_Handle* link)
{
    return Impl::CallOnHandle(filter, [&](IFilter& object) { return object.DoOnLinkClosing(link); });
}

} // namespace Halvrin::Network::Filter
