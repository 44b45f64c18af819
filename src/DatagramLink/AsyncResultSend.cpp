#include "DatagramLink/AsyncResultSend.h"

#include "DatagramLink/DatagramCore.h"
#include "Frame/SetupFailed.h"

namespace Halvrin::Network::Impl::DatagramLink {

AsyncResultSend::AsyncResultSend(Sockets::SOCKET socket, const IEndpoint& destination, SmartHeap::_Block* block,
    DatagramCore* core, unsigned int member, std::uint32_t generation)
    : AsyncResult(socket)
    , destination_(destination)
    , block_(Required(block, "AsyncResultSend: no block"))
    , core_(Required(core, "AsyncResultSend: no core"))
    , member_(member)
    , generation_(generation)
{
    core_->BeginOperation();
    core_->AddRef();
    // Taken last, so that a constructor that throws leaves the caller's block alone.
    block_ = SmartHeap::Copy(block_);
}

AsyncResultSend::~AsyncResultSend()
{
    if (!live_)
        return;
    SmartHeap::Free(block_);
    core_->EndOperation();
    core_->Release();
}

void AsyncResultSend::Reuse(const IEndpoint& destination, SmartHeap::_Block* block)
{
    core_->BeginOperation();
    core_->AddRef();
    Rearm();
    *destination_.GetSockAddr() = *destination.GetSockAddr();
    block_ = SmartHeap::Copy(block);
    live_ = true;
}

void AsyncResultSend::Dispose() noexcept
{
    // Once given back the record may be taken by another thread at once, so the core
    // is read first, and its reference, which keeps the core alive, is given back
    // last.
    DatagramCore* const core = core_;
    SmartHeap::Free(block_);
    block_ = nullptr;
    live_ = false;
    core->KeepSendRecord(member_, generation_, this);
    core->EndOperation();
    core->Release();
}

bool AsyncResultSend::Post(unsigned int size)
{
    return core_->IOTask().PostSendTo(this, reinterpret_cast<const Sockets::sockaddr*>(destination_.GetSockAddr()),
        static_cast<int>(sizeof(Sockets::sockaddr_in)), block_, size);
}

} // namespace Halvrin::Network::Impl::DatagramLink
