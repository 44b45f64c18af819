// Connectors: the client side of the TCP service.
//
// A connector is made on the program's thread pool and, optionally, a filter chain;
// both belong to the program and must outlive the connector. Each Connect or ConnectEx
// connects one socket on the calling thread and hands it to the pool, where it becomes
// a link (Network/Link.h). The connector then reports, on pool threads:
//  - OnConnected (links made by Connect) or OnConnectedEx (links made by ConnectEx):
//    the link is open and its opened event has passed the filter chain;
//  - OnReceived: data of the link has been written to its read stream;
//  - OnDisconnected: a link reported as connected has been closed.
// For one link these run one at a time, in that order, with no lock of the connector
// held; links of the same connector are reported in parallel. A link handle passed to
// a callback stays valid at least until OnDisconnected for it has returned; keep it
// longer with Link::AddRef. Callbacks may call the connect functions and any link
// function, but must not destroy the connector.
//
// The time limit of a connect is in milliseconds; 0 or a negative value means no limit
// of the connector's own (the socket layer's attempt decides). An interrupter
// (Network/Interrupter.h) that is set, or becomes set while the connect waits, makes
// the connect fail with Interrupted; it stays set until Interrupter::Reset.
//
// Connect and ConnectEx may be called from any thread, also from several at once.
// Callback registration is not synchronised with the delivery of the same event; a
// new registration takes effect for later events. Every function stores a code of
// ErrorCode as the calling thread's last error; a null handle gives InvalidHandle and
// false (DestroyHandle accepts null and gives Success).
#pragma once

#include "Network/Export.h"
#include "Network/Types.h"

namespace Halvrin::System::Threading::ThreadPool {
struct _Handle;
} // namespace Halvrin::System::Threading::ThreadPool

namespace Halvrin::Network::Connector {

// A new connector on `pool`, its links passing `filterChain` (may be null). Null with
// Failed for a null pool, null with OutOfMemory when memory is exhausted.
HALVRIN_NETWORK_API _Handle* CreateHandle(
    System::Threading::ThreadPool::_Handle* pool, FilterChain::_Handle* filterChain);

// Closes every link of the connector, newest first, and blocks until each has been
// reported through OnDisconnected and no callback of the connector is running. Must
// not be called from a callback of the connector, nor while a Connect or ConnectEx of
// this connector is still waiting on another thread: end such a connect first with
// its interrupter (or a time limit), then destroy. Null is accepted. Always Success.
HALVRIN_NETWORK_API void DestroyHandle(_Handle* connector);

// Connects to `host` (dotted IPv4 text; no name is looked up, so "localhost" fails
// with ConnectFailed) and `port`, blocking the calling thread until connected,
// refused (at once, ConnectFailed), `timeout` has passed or `interrupter` was set.
// From a callback it blocks that pool thread for the whole connect. True once the
// connection is handed to the pool; OnConnected follows on a pool thread, possibly
// before this returns. Needs OnConnected, OnReceived and OnDisconnected registered
// (NotReady otherwise). InvalidSocket when no socket can be made, TimedOut,
// Interrupted, ConnectFailed when the connection cannot be made or handed to the pool.
HALVRIN_NETWORK_API bool Connect(_Handle* connector, const char* host, unsigned short port);
HALVRIN_NETWORK_API bool Connect(_Handle* connector, const char* host, unsigned short port, int timeout);
HALVRIN_NETWORK_API bool Connect(
    _Handle* connector, const char* host, unsigned short port, int timeout, Interrupter::_Handle* interrupter);

// The same, reporting the link through OnConnectedEx with `context`, which the
// connector never looks at. Needs OnConnectedEx, OnReceived and OnDisconnected.
HALVRIN_NETWORK_API bool ConnectEx(_Handle* connector, const char* host, unsigned short port, void* context);
HALVRIN_NETWORK_API bool ConnectEx(
    _Handle* connector, const char* host, unsigned short port, int timeout, void* context);
HALVRIN_NETWORK_API bool ConnectEx(_Handle* connector, const char* host, unsigned short port, int timeout,
    Interrupter::_Handle* interrupter, void* context);

// Register a callback; the function pointer is copied, and null switches the callback
// off. Always true with Success for a valid handle.
HALVRIN_NETWORK_API bool SetOnConnected(
    _Handle* connector, void (*const& callback)(_Handle*, Link::_Handle*, void*), void* userData);
// Called as callback(connector, link, userData, context).
HALVRIN_NETWORK_API bool SetOnConnectedEx(
    _Handle* connector, void (*const& callback)(_Handle*, Link::_Handle*, void*, void*), void* userData);
HALVRIN_NETWORK_API bool SetOnReceived(
    _Handle* connector, void (*const& callback)(_Handle*, Link::_Handle*, void*), void* userData);
HALVRIN_NETWORK_API bool SetOnDisconnected(
    _Handle* connector, void (*const& callback)(_Handle*, Link::_Handle*, void*), void* userData);

} // namespace Halvrin::Network::Connector
