/*
 * Carries one datagram send, keeping the data block and the core alive until the record is
 * destroyed, even after a refused post.
 */
#include "DatagramLink/AsyncResultSend.h"

#include "DatagramLink/DatagramCore.h"
#include "Frame/SetupFailed.h"

namespace Halvrin::Network::Impl::DatagramLink {

AsyncResultSend::AsyncResultSend(
    Sockets::SOCKET socket, const IEndpoint& destination, SmartHeap::_Block* block, DatagramCore* core)
    : AsyncResult(socket)
    , destination_(destination)
    , block_(Required(block, "AsyncResultSend: no block"))
    , core_(Required(core, "AsyncResultSend: no core"))
{
    // Runs before AddRef because it may throw, and the destructor would not run to release the
    // reference.
    core_->BeginOperation();
    core_->AddRef();
    // Taken last, so that a constructor that throws leaves the caller's block alone.
    block_ = SmartHeap::Copy(block_);
}

AsyncResultSend::~AsyncResultSend()
{
    SmartHeap::Free(block_);
    // Must precede Release, which may drop the last reference and destroy the core.
    core_->EndOperation();
    core_->Release();
}

bool AsyncResultSend::Post(unsigned int size)
{
    return core_->IOTask().PostSendTo(this, reinterpret_cast<const Sockets::sockaddr*>(destination_.GetSockAddr()),
        static_cast<int>(sizeof(Sockets::sockaddr_in)), block_, size);
}

} // namespace Halvrin::Network::Impl::DatagramLink
