/*
 * Hands a finished receive to its link together with its sequence number and block.
 */
#include "TCP/AsyncResultRecv.h"

#include "Frame/SetupFailed.h"
#include "TCP/Link.h"

namespace Halvrin::Network::Impl::TCP {

AsyncResultRecv::AsyncResultRecv(Sockets::SOCKET socket, SmartHeap::_Block* block, std::uint64_t sequence, Link* link)
    : AsyncResult(socket)
    , block_(Required(block, "AsyncResultRecv: no block"))
    , sequence_(sequence)
    , link_(Required(link, "AsyncResultRecv: no link"))
{ }

void AsyncResultRecv::Complete(unsigned int bytes)
{
    // A nonzero status travels as a separate flag, because bytes alone may not show a failure.
    static_cast<Link*>(link_.Get())->CompleteRecv(block_, sequence_, bytes, GetStatus() != 0);
}

} // namespace Halvrin::Network::Impl::TCP
