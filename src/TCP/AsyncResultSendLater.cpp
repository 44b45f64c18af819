/*
 * Carries no data itself: the link keeps the sends set aside, and link_ keeps the link alive until
 * RunSendsLater returns.
 */
#include "TCP/AsyncResultSendLater.h"

#include "TCP/Link.h"
#include "TCP/RecordArguments.h"

namespace Halvrin::Network::Impl::TCP {

AsyncResultSendLater::AsyncResultSendLater(Sockets::SOCKET socket, Link* link)
    : AsyncResult(socket)
    , link_(Required(link, "AsyncResultSendLater: no link"))
{ }

void AsyncResultSendLater::Complete(unsigned int)
{
    static_cast<Link*>(link_.Get())->RunSendsLater();
}

} // namespace Halvrin::Network::Impl::TCP
