// An extension of the Filter family: a fifth event, the link is being closed by the
// program. It is not one of the library's original functions, and lives in a header
// of its own so that a program that uses it says so.
//
// A filter whose protocol ends with a closing message of its own (a goodbye frame, a
// record that says the stream is complete) needs to write it while the socket can
// still carry it. The closed event comes too late for that: the socket is gone by
// then. The closing event comes before: when the program calls Link::Close on a link
// whose owner has a filter chain, the event travels from the last filter to the
// first, as data to send does, on the calling thread and with the link's lock held;
// a hook may send on the link (Filter::DoOnSend towards its previous neighbour) and
// what it sends is queued ahead of the close. Once the event has passed the line, if
// a hook sent anything, the whole queue (what the program sent before, then what the
// hooks sent) is offered to the socket in order without waiting, and the link closes
// (when no hook sent anything the close drops the queue, as on a link without
// filters): what the socket's buffer
// takes leaves before the end of the connection, the rest is dropped. So a closing
// message gets out, after everything sent before it, whenever the peer is reading,
// and a peer that does not read never holds the close up.
//
// The event comes once per link, and only for the program's Close (and an owner's
// destruction, which closes its links the same way), never for a close that the link
// makes itself (the peer's end, a failed send) or for a link already closing. A
// thread that holds another link's lock (in a callback or hook of that link) does not
// wait for this link's lock: when it is busy the close goes on without the event.
//
// A filter without the hook passes the event on by itself, so filters that have
// nothing to say need not know of it. Like the other hooks it is set before the filter
// joins a chain that links use. Each function stores a code of ErrorCode as the
// calling thread's last error; a null handle gives InvalidHandle and false.
#pragma once

#include "Network/Export.h"
#include "Network/Types.h"

namespace Halvrin::Network::Filter {

// Registers the closing hook, (previous neighbour, link, user data), replacing the one
// before; a null function switches it off. True with Success.
HALVRIN_NETWORK_API bool SetOnLinkClosing(
    _Handle* filter, void (*const& callback)(_Handle*, Link::_Handle*, void*), void* userData);

// Runs the filter's closing hook with the link's lock held, or passes the event on to
// the previous neighbour when the filter has none. A hook passes it on by calling this
// on the neighbour it is handed, once. A null link is refused with InvalidArgument and
// false; otherwise true with Success.
HALVRIN_NETWORK_API bool DoOnLinkClosing(_Handle* filter, Link::_Handle* link);

} // namespace Halvrin::Network::Filter
