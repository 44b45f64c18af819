// The exported FilterChain functions: the handle check and the one operation.
#include "Filter/FilterChain.h"
#include "Frame/HandleLifetime.h"
#include "Frame/Wrapper.h"
#include "Network/Filter.h"
#include "Network/FilterChain.h"

namespace Halvrin::Network::FilterChain {

using Impl::IFilterChain;

_Handle* CreateHandle()
{
    return Impl::CreateHandle<_Handle, Impl::FilterChain>();
}

void DestroyHandle(_Handle* chain)
{
    Impl::DestroyHandle(chain);
}

bool Add(_Handle* chain, const char* name, Filter::_Handle* filter)
{
    // The chain copies the name but keeps only the filter's pointer, so the name may go after the
    // call while the filter must outlive its place in the chain.
    return Impl::CallOnHandle(chain, [&](IFilterChain& object) { return object.Add(name, Impl::AsInterface(filter)); });
}

bool Remove(_Handle* chain, const char* name)
{
    // Removal leaves the filter alive with its hooks intact and both neighbours null, which lets
    // it be added again.
    return Impl::CallOnHandle(chain, [&](IFilterChain& object) { return object.Remove(name); });
}

Filter::_Handle* Find(_Handle* chain, const char* name)
{
    // The handle found is the one given to Add, with no ownership passed on.
    return Impl::CallOnHandle(
        chain, [&](IFilterChain& object) { return Impl::AsHandle<Filter::_Handle>(object.Find(name)); });
}

} // namespace Halvrin::Network::FilterChain
