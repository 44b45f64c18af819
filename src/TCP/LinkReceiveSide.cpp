#include "TCP/LinkReceiveSide.h"

#include <new>
#include <utility>

namespace Halvrin::Network::Impl::TCP {
namespace {

constexpr unsigned int SmallestLent = 1024;

} // namespace

LinkReceiveSide::LinkReceiveSide()
{
    readStream_.stream = Stream::CreateHandle();
    if (readStream_.stream == nullptr)
        throw std::bad_alloc();
}

LinkReceiveSide::~LinkReceiveSide()
{
    FreeHeld();
    Stream::Clear(readStream_.stream);
    Stream::DestroyHandle(readStream_.stream);
}

SmartHeap::_Block* LinkReceiveSide::BlockFor(unsigned int size)
{
    // The kept block has one use, the link's, so shrinking it never moves it, and an
    // emptied one (kept after the filters) grows in place within its capacity with no
    // bytes to copy. One too small with bytes in it goes back to the heap rather than
    // have its stale bytes copied on growing.
    SmartHeap::_Block* spare = spareBlock_.exchange(nullptr, std::memory_order_acq_rel);
    if (spare == nullptr)
        return SmartHeap::Alloc(size);
    const unsigned int spareSize = SmartHeap::GetSize(spare);
    if (spareSize >= size || spareSize == 0) {
        SmartHeap::_Block* block = SmartHeap::Realloc(spare, size);
        if (block == nullptr)
            SmartHeap::Free(spare); // still valid after a failed Realloc
        return block;
    }
    SmartHeap::Free(spare);
    return SmartHeap::Alloc(size);
}

void LinkReceiveSide::KeepUnlessShared(SmartHeap::_Block* block)
{
    // Emptying happens in place only when the link's use is the last one. A block a
    // filter still holds (the front of a message it waits to complete) comes back as
    // a new empty block instead, which is of no use: the link's use of the old one has
    // been given back by then.
    SmartHeap::_Block* emptied = SmartHeap::Realloc(block, 0);
    if (emptied == block) {
        SmartHeap::Free(spareBlock_.exchange(emptied, std::memory_order_acq_rel));
        return;
    }
    // Null: no memory for the new block, and the old one is still the link's use.
    SmartHeap::Free(emptied != nullptr ? emptied : block);
}

void LinkReceiveSide::Hold(std::uint64_t sequence, const Completion& completion)
{
    if (!held_)
        held_.reset(new HeldMap);
    held_->entries.emplace(sequence, completion);
}

bool LinkReceiveSide::TakeNextHeld(Completion& next)
{
    // An in-order completion that finds nothing held costs no map operation.
    if (!held_ || held_->entries.empty())
        return false;
    const auto first = held_->entries.begin();
    if (first->first != nextDelivered_)
        return false;
    next = first->second;
    held_->entries.erase(first);
    if (held_->entries.empty())
        held_.reset();
    ++nextDelivered_;
    return true;
}

bool LinkReceiveSide::Lend(SmartHeap::_Block* block, unsigned int size)
{
    // Into an empty stream the link's own block goes whole once it holds a KiB or
    // more: a program that reads everything in its callback (most do) then costs no
    // copy, and the block serves the next receive once the stream has let go of it
    // (see TakeBackLent). Below that the copy costs less than the block's second use
    // and its return (callgrind, 64-byte echoes: 1,851 instructions a message copied,
    // 1,894 handed whole; 4 KiB echoes: 2,640 copied, 2,279 handed whole).
    if (Stream::GetSize(readStream_.stream) != 0)
        return false;
    SmartHeap::_Block* lent = SmartHeap::Copy(block);
    if (Stream::WriteBlock(readStream_.stream, block, size) != size) {
        SmartHeap::Free(lent); // no record for the block: it is copied instead
        return false;
    }
    lent_ = lent;
    return true;
}

bool LinkReceiveSide::Append(SmartHeap::_Block* block, unsigned int size, bool ownBlock)
{
    if (ownBlock && size >= SmallestLent && Lend(block, size))
        return true;
    // The block of the link's own receive has no other use: once it is at least half
    // full the stream takes it over instead of copying its bytes, which saves copying a
    // large receive at the cost of a new block for the next one. A smaller receive is
    // copied and its block kept for the next receive: a new large block costs more than
    // copying a few KiB, and a slow reader's stream never holds a large block per small
    // receive.
    if (ownBlock && size >= SmartHeap::GetSize(block) / 2
        && Stream::WriteBlock(readStream_.stream, block, size) == size)
        return true;
    // A stream that cannot grow (no memory for a chunk) takes only the front of the
    // data. The rest is lost, so nothing received later may follow it.
    const bool takenWhole = Stream::Write(readStream_.stream, block, size) == size;
    if (ownBlock && takenWhole)
        SmartHeap::Free(spareBlock_.exchange(block, std::memory_order_acq_rel));
    else
        SmartHeap::Free(block);
    if (!takenWhole) {
        broken_ = true;
        End();
    }
    return takenWhole;
}

void LinkReceiveSide::TakeBackLentBlock(bool keep) noexcept
{
    SmartHeap::_Block* lent = std::exchange(lent_, nullptr);
    // An empty stream has consumed the block and given its use back, so the link's
    // use is the only one left and the block may be written again. Bytes still
    // unread keep it in the stream, which frees it once they are read.
    if (keep && Stream::GetSize(readStream_.stream) == 0)
        SmartHeap::Free(spareBlock_.exchange(lent, std::memory_order_acq_rel));
    else
        SmartHeap::Free(lent);
}

void LinkReceiveSide::End() noexcept
{
    ended_ = true;
    FreeHeld();
}

void LinkReceiveSide::FreeHeld() noexcept
{
    if (held_) {
        for (const auto& entry : held_->entries)
            SmartHeap::Free(entry.second.block);
        held_.reset();
    }
    SmartHeap::Free(std::exchange(lent_, nullptr));
    SmartHeap::Free(spareBlock_.exchange(nullptr, std::memory_order_acq_rel));
}

} // namespace Halvrin::Network::Impl::TCP
