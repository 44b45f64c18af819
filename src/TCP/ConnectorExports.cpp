// The exported Connector functions: the handle check and the one operation. The
// shorter connect forms stand for the longer ones with a time limit of 0.
#include "Filter/IFilterChain.h"
#include "Frame/HandleLifetime.h"
#include "Frame/Wrapper.h"
#include "Network/Connector.h"
#include "TCP/Connector.h"

namespace Halvrin::Network::Connector {
namespace {

using Impl::IConnector;

} // namespace

// The pool goes on as a handle and the filter chain as its interface. The connector owns neither,
// so destroy the connector's handle before either of them.
_Handle* CreateHandle(System::Threading::ThreadPool::_Handle* pool, FilterChain::_Handle* filterChain)
{
    return Impl::CreateHandle<_Handle, Impl::TCP::Connector>(pool, Impl::AsInterface(filterChain));
}

void DestroyHandle(_Handle* connector)
{
    Impl::DestroyHandle(connector);
    // Its links are gone, and much of what they held was freed on this thread: that
    // memory goes back to the shared heap instead of waiting here for reuse.
    System::MPHeap::ReleaseThreadCache();
}

// The 0 means no limit, so this form may block for as long as the attempt lasts; a timeout of 5000
// would give up after five seconds.
bool Connect(_Handle* connector, const char* host, unsigned short port)
{
    return Impl::CallOnHandle(connector, [&](IConnector& object) { return object.Connect(host, port, 0); });
}

bool Connect(_Handle* connector, const char* host, unsigned short port, int timeout)
{
    return Impl::CallOnHandle(connector, [&](IConnector& object) { return object.Connect(host, port, timeout); });
}

bool Connect(_Handle* connector, const char* host, unsigned short port, int timeout, Interrupter::_Handle* interrupter)
{
    // True means only that the socket was queued. OnConnected may already have run on a pool
    // thread by then, so whatever it uses must be ready before the call.
    return Impl::CallOnHandle(connector,
        [&](IConnector& object) { return object.Connect(host, port, timeout, Impl::AsInterface(interrupter)); });
}

// Needs the callback of SetOnConnectedEx; one registered with SetOnConnected does not count here.
bool ConnectEx(_Handle* connector, const char* host, unsigned short port, void* context)
{
    return Impl::CallOnHandle(connector, [&](IConnector& object) { return object.ConnectEx(host, port, 0, context); });
}

bool ConnectEx(_Handle* connector, const char* host, unsigned short port, int timeout, void* context)
{
    return Impl::CallOnHandle(
        connector, [&](IConnector& object) { return object.ConnectEx(host, port, timeout, context); });
}

bool ConnectEx(_Handle* connector, const char* host, unsigned short port, int timeout,
    Interrupter::_Handle* interrupter, void* context)
{
    // The context is passed on as a bare pointer, so what it points to must stay valid until
    // OnConnectedEx has received it.
    return Impl::CallOnHandle(connector, [&](IConnector& object) {
        return object.ConnectEx(host, port, timeout, Impl::AsInterface(interrupter), context);
    });
}

bool SetOnConnected(_Handle* connector, void (*const& callback)(_Handle*, Link::_Handle*, void*), void* userData)
{
    return Impl::CallOnHandle(connector, [&](IConnector& object) {
        // The setter gets a reference to this local pointer, not to the caller's variable.
        const IConnector::LinkCallback copy = callback;
        object.SetOnConnected(copy, userData);
        return true;
    });
}

// The callback takes the user data third and the context fourth; both are void*, so swapping them
// still compiles.
bool SetOnConnectedEx(
    _Handle* connector, void (*const& callback)(_Handle*, Link::_Handle*, void*, void*), void* userData)
{
    return Impl::CallOnHandle(connector, [&](IConnector& object) {
        const IConnector::LinkCallbackEx copy = callback;
        object.SetOnConnectedEx(copy, userData);
        return true;
    });
}

// On a link kept open after its peer ends, this callback also announces that end, so a call need
// not bring new bytes.
bool SetOnReceived(_Handle* connector, void (*const& callback)(_Handle*, Link::_Handle*, void*), void* userData)
{
    return Impl::CallOnHandle(connector, [&](IConnector& object) {
        const IConnector::LinkCallback copy = callback;
        object.SetOnReceived(copy, userData);
        return true;
    });
}

// Destroying the handle still reports the remaining links here, so the user data must outlive
// DestroyHandle.
bool SetOnDisconnected(_Handle* connector, void (*const& callback)(_Handle*, Link::_Handle*, void*), void* userData)
{
    return Impl::CallOnHandle(connector, [&](IConnector& object) {
        const IConnector::LinkCallback copy = callback;
        object.SetOnDisconnected(copy, userData);
        return true;
    });
}

} // namespace Halvrin::Network::Connector
