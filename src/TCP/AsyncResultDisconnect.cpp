/*
 * Runs the link's closed notification from whichever thread completes the record; the reference in
 * link_ keeps the link alive until NotifyClosed has returned.
 */
#include "TCP/AsyncResultDisconnect.h"

#include "Frame/SetupFailed.h"
#include "TCP/Link.h"

namespace Halvrin::Network::Impl::TCP {

AsyncResultDisconnect::AsyncResultDisconnect(Sockets::SOCKET socket, Link* link, LinkOwner* owner)
    : AsyncResult(socket)
    , link_(Required(link, "AsyncResultDisconnect: no link"))
    , owner_(Required(owner, "AsyncResultDisconnect: no owner"))
{ }

void AsyncResultDisconnect::Complete(unsigned int)
{
    static_cast<Link*>(link_.Get())->NotifyClosed();
}

} // namespace Halvrin::Network::Impl::TCP
