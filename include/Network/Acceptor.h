// Acceptors: the server side of the TCP service.
//
// An acceptor is made on the program's thread pool and, optionally, a filter chain;
// both belong to the program and must outlive the acceptor. It listens on bindings
// (a local IPv4 address as dotted text, a port and an address-reuse flag), each served
// by a thread of its own named "AcceptorTask", from Start until Stop. Every accepted
// connection becomes a link (Network/Link.h), and the acceptor reports, on pool
// threads:
//  - OnAccepted: the link is open and its opened event has passed the filter chain;
//  - OnReceived: data of the link has been written to its read stream;
//  - OnClosed: a link reported as accepted has been closed.
// For one link these run one at a time, in that order, with no lock of the acceptor
// held; links are reported in parallel. Which binding accepted a link its local
// endpoint tells. A link handle passed to a callback stays valid at least until
// OnClosed for it has returned; keep it longer with Link::AddRef. Callbacks may call
// Start, Stop, the binding functions and any link function, but must not destroy the
// acceptor.
//
// Bindings are told apart by their address text and port: a null or empty address
// stands for "0.0.0.0" (every local address), and two spellings of one address are
// two bindings. A binding added while listening listens from the next Start on.
//
// The functions may be called from any thread; Start, Stop and the binding functions
// are serialised with each other. Callback registration is not synchronised with the
// delivery of the same event; a new registration takes effect for later events. Every
// function stores a code of ErrorCode as the calling thread's last error; a null
// handle gives InvalidHandle and false (DestroyHandle accepts null and gives Success).
#pragma once

#include "Network/Export.h"
#include "Network/Types.h"

namespace Halvrin::System::Threading::ThreadPool {
struct _Handle;
} // namespace Halvrin::System::Threading::ThreadPool

namespace Halvrin::Network::Acceptor {

// A new acceptor on `pool`, its links passing `filterChain` (may be null), with no
// bindings and not listening. Null with Failed for a null pool, null with OutOfMemory
// when memory is exhausted.
HALVRIN_NETWORK_API _Handle* CreateHandle(
    System::Threading::ThreadPool::_Handle* pool, FilterChain::_Handle* filterChain);

// Ends the listening, closes every link of the acceptor, newest first, and blocks until
// each has been reported through OnClosed and no callback of the acceptor is running.
// Must not be called from a callback of the acceptor. Null is accepted. Always Success.
HALVRIN_NETWORK_API void DestroyHandle(_Handle* acceptor);

// Stops any listening, then listens on every binding with a new socket. Needs
// OnAccepted, OnReceived and OnClosed registered (NotReady). NoBinding without
// bindings; BindFailed when a binding cannot be opened (its port taken, say); Failed
// when called from a callback that DestroyHandle brought about. After a failure
// nothing is listening; the bindings are kept.
HALVRIN_NETWORK_API bool Start(_Handle* acceptor);

// Ends the listening of every binding; links already accepted stay open and keep
// calling back. Connections not yet accepted are left to the socket layer. Always
// Success.
HALVRIN_NETWORK_API bool Stop(_Handle* acceptor);

// Adds a binding; `reuseAddress` sets SO_REUSEADDR on its listening socket. A port
// of 0 listens on a port the system picks at each Start, which GetListeningPort
// (Network/AcceptorExtensions.h) reads back. AlreadyExists when the address text and
// port are present already.
HALVRIN_NETWORK_API bool AddBinding(_Handle* acceptor, const char* address, unsigned short port, bool reuseAddress);

// Removes a binding and ends its listening at once; the others keep listening.
// NotFound when there is none with that address text and port.
HALVRIN_NETWORK_API bool RemoveBinding(_Handle* acceptor, const char* address, unsigned short port);

// Removes every binding, ending their listening. Always true with Success.
HALVRIN_NETWORK_API bool ClearBindings(_Handle* acceptor);

// Register a callback, called as callback(acceptor, link, userData); the function
// pointer is copied, and null switches the callback off. Always true with Success for
// a valid handle.
HALVRIN_NETWORK_API bool SetOnAccepted(
    _Handle* acceptor, void (*const& callback)(_Handle*, Link::_Handle*, void*), void* userData);
HALVRIN_NETWORK_API bool SetOnReceived(
    _Handle* acceptor, void (*const& callback)(_Handle*, Link::_Handle*, void*), void* userData);
HALVRIN_NETWORK_API bool SetOnClosed(
    _Handle* acceptor, void (*const& callback)(_Handle*, Link::_Handle*, void*), void* userData);

} // namespace Halvrin::Network::Acceptor
