// Filters: four application hooks that see the events of TCP links on their way
// between the socket and the application (the link was opened, the link was closed,
// data is to be sent, data was received).
//
// A filter stands in a FilterChain, which gives it two neighbours: the previous one on
// the socket side and the next one on the application side. Each hook is called with
// the neighbour to which its event goes on (next for opened and received, previous for
// closed and send), the link, for data events the block and the number of its bytes
// that count, and the hook's user data. A hook passes its event on by calling the Do...
// function of the same event on that neighbour, once (pass on), never (stop the event)
// or several times (for example to cut a block into pieces). At both ends of the line
// stands the chain's own end filter, which hands the event to the link; a hook never
// needs to know whether its neighbour is an ordinary filter or the end filter.
//
// Blocks. A data event carries one reference to its block. A hook that passes the
// block on passes that reference with it; a hook that stops the event, or passes on a
// different block in its place, gives the reference back with SmartHeap::Free; a hook
// that keeps data beyond its own call takes a reference of its own (SmartHeap::Copy).
//
// The end of the stream. A received event of 0 bytes that reaches the link is the end
// of the stream, as the peer's own end is (Link.h, Network/LinkExtensions.h): a filter
// whose protocol ends inside the data (a closing message) passes one on to say so, and
// otherwise never passes on an empty received event. The peer's own end passes no
// hook: the link sees it directly.
//
// Closing. A link finishes closing only when its closed event has passed every
// filter, and its connector or acceptor waits for that before it can be destroyed. A
// filter without a closed hook passes the closed event on by itself; a closed hook
// that is set must pass it on exactly once.
//
// Threads. One filter serves every link of every connector and acceptor whose chain
// holds it, so its hooks run on many threads at once, for different links: send hooks
// on the thread that called Link::Send (or, for a send made while that thread held
// another link's lock and this link's lock was busy, on the thread that held it), the
// others on pool threads. Every hook runs
// with its link's lock held, so for one link no two hooks (and no application
// callback of that link) run at the same time; a hook may call Link::Send, Recv and
// Close on its link. Set the hooks before the filter joins a chain that links use:
// registration takes no lock.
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

namespace Halvrin::Network::Filter {

// The hook of the opened and closed events: (neighbour, link, user data).
using LinkCallback = void (*)(_Handle* neighbour, Link::_Handle* link, void* userData);

// The hook of the send and received events: (neighbour, link, block, bytes that count,
// user data).
using DataCallback = void (*)(
    _Handle* neighbour, Link::_Handle* link, System::SmartHeap::_Block* block, unsigned int size, void* userData);

// A new filter with no hooks and no neighbours. Null with OutOfMemory when memory is
// exhausted.
HALVRIN_NETWORK_API _Handle* CreateHandle();

// Destroys a filter. The chain does not notice that a filter it holds is gone: remove
// the filter first, or stop using its chain (no links, no Add or Remove) from then on.
// Null is accepted. Always Success.
HALVRIN_NETWORK_API void DestroyHandle(_Handle* filter);

// The neighbour on the socket side, and the one on the application side; null while
// the filter stands in no chain. The first and last filters of a chain have the
// chain's end filter as their outer neighbour, never null. Success.
HALVRIN_NETWORK_API _Handle* GetPrev(_Handle* filter);
HALVRIN_NETWORK_API _Handle* GetNext(_Handle* filter);

// Register a hook, replacing the previous one; a null function switches it off. The
// caller's function-pointer variable is copied and not looked at again. True with
// Success.
HALVRIN_NETWORK_API bool SetOnLinkOpened(
    _Handle* filter, void (*const& callback)(_Handle*, Link::_Handle*, void*), void* userData);
HALVRIN_NETWORK_API bool SetOnLinkClosed(
    _Handle* filter, void (*const& callback)(_Handle*, Link::_Handle*, void*), void* userData);
HALVRIN_NETWORK_API bool SetOnSend(_Handle* filter,
    void (*const& callback)(_Handle*, Link::_Handle*, System::SmartHeap::_Block*, unsigned int, void*), void* userData);
HALVRIN_NETWORK_API bool SetOnReceived(_Handle* filter,
    void (*const& callback)(_Handle*, Link::_Handle*, System::SmartHeap::_Block*, unsigned int, void*), void* userData);

// Run the filter's hook for the event, with the link's lock held while it runs, and
// leave Success as the last error whatever the hook stored. A filter without the
// hook stops an opened, send or received event there: nothing runs, the one use of
// the block that a send or received event carries is released (as a hook that stops
// the event would release it), and the result is true. A filter without a closed hook passes the closed
// event on to its previous neighbour. An exception thrown by a hook releases the
// link's lock and goes on to the caller.
//
// A null link, where the hook would run, is refused with InvalidArgument and false.
HALVRIN_NETWORK_API bool DoOnLinkOpened(_Handle* filter, Link::_Handle* link);
HALVRIN_NETWORK_API bool DoOnLinkClosed(_Handle* filter, Link::_Handle* link);
HALVRIN_NETWORK_API bool DoOnSend(
    _Handle* filter, Link::_Handle* link, System::SmartHeap::_Block* block, unsigned int size);
HALVRIN_NETWORK_API bool DoOnReceived(
    _Handle* filter, Link::_Handle* link, System::SmartHeap::_Block* block, unsigned int size);

} // namespace Halvrin::Network::Filter
