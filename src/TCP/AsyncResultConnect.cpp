#include "TCP/AsyncResultConnect.h"

#include "Frame/SetupFailed.h"
#include "TCP/Link.h"
#include "TCP/LinkRef.h"

namespace Halvrin::Network::Impl::TCP {

AsyncResultConnect::AsyncResultConnect(Sockets::SOCKET socket, LinkOwner* owner, OperationTracker* tracker)
    : AsyncResult(socket)
    , owner(Required(owner, "AsyncResultConnect: no owner"))
    , tracker(Required(tracker, "AsyncResultConnect: no tracker"))
{ }

void AsyncResultConnect::Complete(unsigned int)
{
    Link* link = nullptr;
    try {
        link = Link::Create(socket, owner, tracker);
    } catch (...) {
        // The socket is closed by now (Create sees to that), and no link will ever
        // report it closed: its key leaves the tracker here, or the owner's final
        // wait would never end.
        tracker->Remove(socket);
        throw;
    }
    // The opening's own reference. When nobody else takes one during the opened
    // event (no owner hook ran, or a filter stopped the event), dropping it destroys
    // the link, which then closes its socket and takes its key out of the tracker.
    LinkRef opening(link);
    BeforeOpen(*link);
    link->Open();
}

void AsyncResultConnect::BeforeOpen(ILink&) { }

AsyncResultConnectEx::AsyncResultConnectEx(
    Sockets::SOCKET socket, LinkOwner* owner, OperationTracker* tracker, void* context)
    : AsyncResultConnect(socket, owner, tracker)
    , context(context)
{ }

void AsyncResultConnectEx::BeforeOpen(ILink& link)
{
    // The link is new, so the name cannot be taken yet; the result is not needed.
    link.AddAttribute(Link::OpenExContextName, context);
}

} // namespace Halvrin::Network::Impl::TCP
