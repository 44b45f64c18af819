#include "TCP/AsyncResultDisconnect.h"

#include "Frame/SetupFailed.h"
#include "TCP/CloseRelay.h"
#include "TCP/Link.h"

namespace Halvrin::Network::Impl::TCP {

AsyncResultDisconnect::AsyncResultDisconnect(Sockets::SOCKET socket, Link* link, LinkOwner* owner, CloseRelay* relay)
    : AsyncResult(socket)
    , link_(Required(link, "AsyncResultDisconnect: no link"))
    , owner_(Required(owner, "AsyncResultDisconnect: no owner"))
    , relay_(relay)
{ }

void AsyncResultDisconnect::Complete(unsigned int)
{
    static_cast<Link*>(link_.Get())->NotifyClosed();
}

void AsyncResultDisconnect::Dispose() noexcept
{
    CloseRelay* const relay = relay_;
    if (relay == nullptr) {
        delete this;
        return;
    }
    // The room is the relay's: the record ends here, and the relay takes the room
    // back (which may destroy the relay, and with it the room).
    this->~AsyncResultDisconnect();
    relay->Return();
}

} // namespace Halvrin::Network::Impl::TCP
