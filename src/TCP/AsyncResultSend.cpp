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

void AsyncResultSend::Dispose() noexcept
{
    // The reference moves out first and goes last: should it be the link's last, the
    // link is destroyed, and the record with it, only after the link has taken it.
    LinkRef link(std::move(link_));
    static_cast<Link*>(link.Get())->KeepSendRecord(this);
}

void AsyncResultSend::Reuse(Link* link) noexcept
{
    Rearm();
    link_ = LinkRef(link);
}

} // namespace Halvrin::Network::Impl::TCP
