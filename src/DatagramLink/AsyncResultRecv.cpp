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
    // Counted before the reference is taken: if the count cannot be recorded, the
    // constructor throws with nothing to undo.
    core_->BeginOperation();
    core_->AddRef();
}

AsyncResultRecv::~AsyncResultRecv()
{
    SmartHeap::Free(block_);
    if (!handedOn_)
        core_->ReceiveEnded(member_, generation_);
    core_->EndOperation();
    core_->Release();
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
