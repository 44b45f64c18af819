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
    core_->BeginRecord(member_);
    // Taken last, so that a constructor that throws leaves the caller's block alone.
    block_ = SmartHeap::Copy(block_);
}

AsyncResultSend::~AsyncResultSend()
{
    if (!live_)
        return;
    SmartHeap::Free(block_);
    core_->EndRecord(member_);
}

void AsyncResultSend::Reuse(const IEndpoint& destination, SmartHeap::_Block* block)
{
    core_->BeginRecord(member_);
    Rearm();
    *destination_.GetSockAddr() = *destination.GetSockAddr();
    block_ = SmartHeap::Copy(block);
    live_ = true;
}

void AsyncResultSend::Dispose() noexcept
{
    // Once given back the record may be taken by another thread at once, so what the
    // end needs is read first, and the record's place among the core's records,
    // which keeps the core alive, is given back last.
    DatagramCore* const core = core_;
    const unsigned int member = member_;
    SmartHeap::Free(block_);
    block_ = nullptr;
    live_ = false;
    core->KeepSendRecord(member, generation_, this);
    core->EndRecord(member);
}

bool AsyncResultSend::Post(unsigned int size)
{
    return core_->IOTask().PostSendTo(this, reinterpret_cast<const Sockets::sockaddr*>(destination_.GetSockAddr()),
        static_cast<int>(sizeof(Sockets::sockaddr_in)), block_, size);
}

} // namespace Halvrin::Network::Impl::DatagramLink
