#include "DatagramLink/AsyncResultRecv.h"

#include <cstring>

#include "DatagramLink/DatagramCore.h"
#include "Frame/SetupFailed.h"

namespace Halvrin::Network::Impl::DatagramLink {
namespace {

// Receive blocks from this size on are kept for the next receive when the datagram
// fills at most a quarter of them: below it the heap's own slots are cheap.
constexpr unsigned int SpareAbove = 32 * 1024;

} // namespace

AsyncResultRecv::AsyncResultRecv(
    Sockets::SOCKET socket, SmartHeap::_Block* block, DatagramCore* core, unsigned int member, std::uint32_t generation)
    : AsyncResult(socket)
    , sender_()
    , addressLength_(static_cast<int>(sizeof(Sockets::sockaddr_in)))
    , block_(Required(block, "AsyncResultRecv: no block"))
    , core_(Required(core, "AsyncResultRecv: no core"))
    , member_(member)
    , generation_(generation)
{
    // If the count cannot be recorded, the constructor throws with nothing to undo.
    core_->BeginRecord(member_);
}

AsyncResultRecv::~AsyncResultRecv()
{
    if (live_)
        Finish();
}

void AsyncResultRecv::Finish() noexcept
{
    live_ = false;
    SmartHeap::Free(block_);
    block_ = nullptr;
    if (!handedOn_)
        core_->ReceiveEnded(member_, generation_);
    core_->EndRecord(member_);
}

void AsyncResultRecv::Reuse(SmartHeap::_Block* block)
{
    core_->BeginRecord(member_);
    Rearm();
    *sender_.GetSockAddr() = Sockets::sockaddr_in {};
    addressLength_ = static_cast<int>(sizeof(Sockets::sockaddr_in));
    block_ = block;
    handedOn_ = false;
    live_ = true;
}

void AsyncResultRecv::Dispose() noexcept
{
    // Once given back the record may be taken by another thread at once, so what the
    // end needs is read first, and the record's place among the core's records,
    // which keeps the core alive, is given back last.
    DatagramCore* const core = core_;
    const unsigned int member = member_;
    const std::uint32_t generation = generation_;
    SmartHeap::Free(block_);
    block_ = nullptr;
    if (!handedOn_)
        core->ReceiveEnded(member, generation);
    live_ = false;
    // The count of records in flight falls only after the record is given back: a
    // Stop that waits for it finds the record kept, and the start's records are
    // destroyed by the Stop itself.
    core->KeepRecvRecord(member, generation, this);
    core->EndRecord(member);
}

bool AsyncResultRecv::Post()
{
    return core_->IOTask().PostRecvFrom(this, reinterpret_cast<Sockets::sockaddr*>(sender_.GetSockAddr()),
        &addressLength_, block_, SmartHeap::GetSize(block_));
}

void AsyncResultRecv::Complete(unsigned int bytes)
{
    if (bytes == 0)
        return;
    // A datagram far smaller than a large receive block is copied into a block of its
    // own size, and the large block is kept for the socket's next receive.
    const unsigned int received = SmartHeap::GetSize(block_);
    if (received >= SpareAbove && bytes <= received / 4) {
        if (SmartHeap::_Block* exact = SmartHeap::Alloc(bytes)) {
            std::memcpy(exact, block_, bytes);
            core_->KeepSpare(member_, generation_, block_);
            block_ = exact;
        }
    }
    // The block is the record's alone, so shrinking it normally happens in place. A
    // heap that cannot resize it leaves the old block valid: the datagram then goes out
    // whole in the larger block, with its true length.
    if (SmartHeap::GetSize(block_) != bytes) {
        if (SmartHeap::_Block* shrunk = SmartHeap::Realloc(block_, bytes))
            block_ = shrunk;
    }
    handedOn_ = core_->Deliver(sender_, block_, bytes, member_, generation_);
}

} // namespace Halvrin::Network::Impl::DatagramLink
