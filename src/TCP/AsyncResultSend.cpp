/*
 * Reports a finished send to its link by byte count alone; unlike a receive, it does not pass the
 * status on.
 */
#include "TCP/AsyncResultSend.h"

#include "Frame/SetupFailed.h"
#include "TCP/Link.h"

namespace Halvrin::Network::Impl::TCP {

AsyncResultSend::AsyncResultSend(Sockets::SOCKET socket, Link* link)
    : AsyncResult(socket)
    , link_(Required(link, "AsyncResultSend: no link"))
{ }

void AsyncResultSend::Complete(unsigned int bytes)
{
    static_cast<Link*>(link_.Get())->CompleteSend(bytes);
}

} // namespace Halvrin::Network::Impl::TCP
