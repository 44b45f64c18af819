#include "TCP/AsyncResultFarewell.h"

#include "Frame/SetupFailed.h"
#include "TCP/Link.h"

namespace Halvrin::Network::Impl::TCP {

AsyncResultFarewell::AsyncResultFarewell(Sockets::SOCKET socket, Link* link, SendEntry* entry)
    : AsyncResult(socket)
    , link_(Required(link, "AsyncResultFarewell: no link"))
{
    entry_.reset(entry);
}

const void* AsyncResultFarewell::Data() const noexcept
{
    return reinterpret_cast<const char*>(entry_->block) + entry_->offset;
}

void AsyncResultFarewell::Complete(unsigned int) { }

} // namespace Halvrin::Network::Impl::TCP
