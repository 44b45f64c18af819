#include "TCP/AsyncResultRecv.h"

#include "Frame/SetupFailed.h"
#include "TCP/Link.h"

namespace Halvrin::Network::Impl::TCP {

const Sockets::RecvBufferSource AsyncResultRecv::BlockSource { &AsyncResultRecv::TakeBlock,
    &AsyncResultRecv::GiveBackBlock };

AsyncResultRecv::AsyncResultRecv(Sockets::SOCKET socket, SmartHeap::_Block* block, std::uint64_t sequence, Link* link)
    : AsyncResult(socket)
    , block_(block)
    , sequence_(sequence)
    , link_(Required(link, "AsyncResultRecv: no link"))
{ }

void AsyncResultRecv::Complete(unsigned int bytes)
{
    // The record's reference lasts until Dispose, so it serves the program's callback.
    static_cast<Link*>(link_.Get())->CompleteRecv(block_, sequence_, bytes, GetStatus() != 0, &link_);
}

void AsyncResultRecv::Dispose() noexcept
{
    // The block went to the link in Complete. The reference moves out first and goes
    // last: should it be the link's last, the link is destroyed, and the record with
    // it, only after the link has taken it.
    block_ = nullptr;
    LinkRef link(std::move(link_));
    static_cast<Link*>(link.Get())->KeepRecvRecord(this);
}

void AsyncResultRecv::Reuse(SmartHeap::_Block* block, std::uint64_t sequence, Link* link) noexcept
{
    Rearm();
    block_ = block;
    sequence_ = sequence;
    link_ = LinkRef(link);
}

char* AsyncResultRecv::TakeBlock(Sockets::_OVERLAPPED* overlapped, Sockets::ULONG length)
{
    auto* record = static_cast<AsyncResultRecv*>(FromOverlapped(overlapped));
    if (record->block_ == nullptr)
        record->block_ = static_cast<Link*>(record->link_.Get())->BlockForReceive(length);
    return reinterpret_cast<char*>(record->block_);
}

void AsyncResultRecv::GiveBackBlock(Sockets::_OVERLAPPED* overlapped, char* buffer)
{
    // Back to the heap, not kept by the link: a receive that waits holds nothing.
    auto* record = static_cast<AsyncResultRecv*>(FromOverlapped(overlapped));
    SmartHeap::Free(reinterpret_cast<SmartHeap::_Block*>(buffer));
    record->block_ = nullptr;
}

} // namespace Halvrin::Network::Impl::TCP
