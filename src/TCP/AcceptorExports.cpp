// The exported Acceptor functions: the handle check and the one operation.
#include "Filter/IFilterChain.h"
#include "Frame/HandleLifetime.h"
#include "Frame/Wrapper.h"
#include "Network/Acceptor.h"
#include "TCP/Acceptor.h"

namespace Halvrin::Network::Acceptor {
namespace {

using Impl::IAcceptor;

} // namespace

_Handle* CreateHandle(System::Threading::ThreadPool::_Handle* pool, FilterChain::_Handle* filterChain)
{
    return Impl::CreateHandle<_Handle, Impl::TCP::Acceptor>(pool, Impl::AsInterface(filterChain));
}

void DestroyHandle(_Handle* acceptor)
{
    Impl::DestroyHandle(acceptor);
    // Its links are gone, and much of what they held was freed on this thread: that
    // memory goes back to the shared heap instead of waiting here for reuse.
    System::MPHeap::ReleaseThreadCache();
}

// Each call stops every binding and then starts them all, so a binding added while others listen
// begins listening only at the next Start.
bool Start(_Handle* acceptor)
{
    return Impl::CallOnHandle(acceptor, [](IAcceptor& object) { return object.Start(); });
}

// The bindings stay in the list, so a later Start listens on them again.
bool Stop(_Handle* acceptor)
{
    return Impl::CallOnHandle(acceptor, [](IAcceptor& object) { return object.Stop(); });
}

bool AddBinding(_Handle* acceptor, const char* address, unsigned short port, bool reuseAddress)
{
    return Impl::CallOnHandle(
        acceptor, [&](IAcceptor& object) { return object.AddBinding(address, port, reuseAddress); });
}

// The binding is looked up by its exact address text and port, so the address must be spelled as
// it was for AddBinding.
bool RemoveBinding(_Handle* acceptor, const char* address, unsigned short port)
{
    return Impl::CallOnHandle(acceptor, [&](IAcceptor& object) { return object.RemoveBinding(address, port); });
}

bool ClearBindings(_Handle* acceptor)
{
    return Impl::CallOnHandle(acceptor, [](IAcceptor& object) {
        object.ClearBindings();
        return true;
    });
}

// Start fails with NotReady while the callbacks are not set, so the setters come before it.
bool SetOnAccepted(_Handle* acceptor, void (*const& callback)(_Handle*, Link::_Handle*, void*), void* userData)
{
    return Impl::CallOnHandle(acceptor, [&](IAcceptor& object) {
        // The callback arrives as a reference to the caller's pointer; it is read once here, and
        // the copy is what gets passed on.
        const IAcceptor::LinkCallback copy = callback;
        object.SetOnAccepted(copy, userData);
        return true;
    });
}

bool SetOnReceived(_Handle* acceptor, void (*const& callback)(_Handle*, Link::_Handle*, void*), void* userData)
{
    return Impl::CallOnHandle(acceptor, [&](IAcceptor& object) {
        const IAcceptor::LinkCallback copy = callback;
        object.SetOnReceived(copy, userData);
        return true;
    });
}

// Links still registered when the acceptor is destroyed are reported through this callback, so
// userData must stay usable until the destruction is over.
bool SetOnClosed(_Handle* acceptor, void (*const& callback)(_Handle*, Link::_Handle*, void*), void* userData)
{
    return Impl::CallOnHandle(acceptor, [&](IAcceptor& object) {
        const IAcceptor::LinkCallback copy = callback;
        object.SetOnClosed(copy, userData);
        return true;
    });
}

} // namespace Halvrin::Network::Acceptor
