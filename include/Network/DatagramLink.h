// Datagram links: one UDP socket on the IPv4 wildcard address that sends datagrams to
// any endpoint and receives datagrams from any sender, through the application's
// thread pool.
//
// A link is created stopped. Start opens its socket (on a fixed local port, or with
// port 0 on one the system picks when the link first sends); Stop closes it again, and
// a link may be started and stopped any number of times. Every Recv asks for exactly
// one datagram: its completion calls the received callback on a pool thread with the
// sender's endpoint, the datagram in a block and its length. Nothing is received
// unless Recv was called; a program that wants to go on receiving calls Recv again,
// usually from the callback.
//
// Threads. Every function may be called from any thread, also from the received
// callback (Send and Recv typically are). Callbacks run on the pool's threads, several
// at once and in no guaranteed order, also for one link, and without any lock of the
// library held. Register the callback before posting receives: registration is not
// synchronised with delivery. DestroyHandle must not run while another call on the
// same link is in progress, except as described below for the link's own callback.
//
// Waiting. Stop and DestroyHandle called from an application thread (or from a
// callback of another link) return only when every receive and send of the link has
// completed and every received callback has returned; receives cut off by the close
// complete with nothing delivered. After that no callback of the link runs any more,
// so the user data may be freed. A callback that runs while DestroyHandle waits finds
// Start refused with Failed, so it cannot open a socket that the destruction would
// have to wait for.
//
// From within the link's own received callback, Stop and DestroyHandle do not wait
// (the operations they would wait for include the callback that is calling):
//  - Stop closes the socket and returns true at once. Receives still posted complete
//    afterwards without reaching the callback; callbacks already running on other
//    threads may still be running. The link may be started again at once.
//  - DestroyHandle stops the link the same way and ends it as soon as the last of its
//    callbacks that are running has returned, the calling one included. Until then
//    the handle stays valid for those callbacks: Send and Recv on it fail with
//    NotStarted and Start with Failed. The calling callback must not use the handle
//    after DestroyHandle returns; no later callback of the link is made.
//
// Every function stores a code of ErrorCode as the calling thread's last error. A null
// handle gives InvalidHandle and false or null (DestroyHandle accepts null and gives
// Success).
#pragma once

#include "Network/Export.h"
#include "Network/Types.h"

namespace Halvrin::System::SmartHeap {
struct _Block;
} // namespace Halvrin::System::SmartHeap

namespace Halvrin::System::Threading::ThreadPool {
struct _Handle;
} // namespace Halvrin::System::Threading::ThreadPool

namespace Halvrin::Network::DatagramLink {

// The received callback: the link, the sender (an endpoint that belongs to the receive
// and is valid only during the call; Endpoint::CreateHandle makes a lasting copy), the
// block holding the datagram, the datagram's length in bytes, and the user data as
// registered. The block is released when the callback returns; a callback that keeps
// the data takes its own reference with SmartHeap::Copy. The length is always the
// datagram's length (never 0); the block normally has exactly that size, but may be
// larger when it could not be shrunk. A datagram longer than the receive's size
// arrives cut to that size.
using ReceivedCallback = void (*)(_Handle* link, Endpoint::_Handle* const sender, System::SmartHeap::_Block* datagram,
    unsigned int size, void* userData);

// A new, stopped link whose operations complete on `pool`, which must outlive it.
// Null with Failed for a null pool, null with OutOfMemory when memory is exhausted.
HALVRIN_NETWORK_API _Handle* CreateHandle(System::Threading::ThreadPool::_Handle* pool);

// Stops the link (see Waiting above) and destroys it. Null is accepted. Always Success.
HALVRIN_NETWORK_API void DestroyHandle(_Handle* link);

// Opens the link's socket. Port 0 leaves the socket unbound until its first send
// (StartOnAnyPort in Network/DatagramLinkExtensions.h binds a free port at once);
// any other port sets address reuse and binds the socket to 0.0.0.0 and that port.
// AlreadyStarted when started (the running socket is kept); InvalidSocket when no
// socket can be created; SocketOptionFailed, BindFailed, or Failed when the socket
// cannot be attached to the pool (each leaves the link stopped). Failed too while a
// Stop or DestroyHandle on another thread waits for the link's operations (a socket
// opened then would keep that wait going).
HALVRIN_NETWORK_API bool Start(_Handle* link, unsigned short port);

// Closes the link's socket; see Waiting above. NotStarted when the link is stopped.
HALVRIN_NETWORK_API bool Stop(_Handle* link);

// Sends a copy of `size` bytes at `data` as one datagram to `endpoint`. InvalidArgument
// for a null endpoint or data or a size of 0; OutOfMemory when the copy cannot be
// made; NotStarted when the link is stopped; Failed when the socket refuses the send
// at once (a datagram too large, an endpoint the socket cannot reach).
HALVRIN_NETWORK_API bool Send(_Handle* link, Endpoint::_Handle* const endpoint, const void* data, unsigned int size);

// Sends the whole block as one datagram. The link takes a reference of its own to the
// block; the caller keeps its reference and may free it at once. InvalidArgument for
// a null endpoint or block or an empty block; otherwise as above.
HALVRIN_NETWORK_API bool Send(_Handle* link, Endpoint::_Handle* const endpoint, System::SmartHeap::_Block* const block);

// Sends the first `size` bytes of the block as one datagram. InvalidArgument also when
// `size` is 0 or larger than the block; otherwise as the block form above.
HALVRIN_NETWORK_API bool Send(
    _Handle* link, Endpoint::_Handle* const endpoint, System::SmartHeap::_Block* const block, unsigned int size);

// Asks for one datagram of at most `size` bytes. InvalidArgument for a size of 0 (a
// receive of nothing would swallow a datagram); NotStarted when the link is stopped;
// OutOfMemory when the receive block cannot be allocated; Failed when the receive
// cannot be posted.
HALVRIN_NETWORK_API bool Recv(_Handle* link, unsigned int size);

// Datagram links have no configuration: always null with NotSupported.
HALVRIN_NETWORK_API LinkConfig::_Handle* GetConfig(_Handle* link);

// Registers the received callback and its user data, replacing the previous ones; a
// null callback drops the datagrams that arrive (the receives still complete). The
// function pointer is copied: changing `callback` later changes nothing. Always true.
HALVRIN_NETWORK_API bool SetOnReceived(_Handle* link,
    void (*const& callback)(_Handle*, Endpoint::_Handle* const, System::SmartHeap::_Block*, unsigned int, void*),
    void* userData);

} // namespace Halvrin::Network::DatagramLink
