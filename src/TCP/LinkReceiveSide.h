// The receive side of a TCP link: the numbers of posted receives, the completions
// held back until the ones posted before them have been handed on, the block kept for
// the next receive, the read stream, and the end of the stream.
//
// It holds the state and keeps the order; the link posts, delivers and closes. The
// posting numbers are guarded by the link's operationLock, everything else by its
// linkLock, except what is said to be readable from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "System/Imports.h"
#include "System/MPHeapAllocator.h"
#include "System/SmallObject.h"
#include "TCP/ILink.h"

namespace Halvrin::Network::Impl::TCP {

class LinkReceiveSide {
public:
    // One receive's completion: its block (owned by whoever holds the record), the
    // bytes it brought, and whether it failed (a reset, a cancel, a receive that
    // closes the link) rather than meeting the peer's end.
    struct Completion {
        SmartHeap::_Block* block;
        unsigned int bytes;
        bool failed;
    };

    // Makes the read stream; throws std::bad_alloc without memory.
    LinkReceiveSide();
    // Frees the held completions, the kept block and the stream.
    ~LinkReceiveSide();
    LinkReceiveSide(const LinkReceiveSide&) = delete;
    LinkReceiveSide& operator=(const LinkReceiveSide&) = delete;

    // Posting, under operationLock: the next receive's number, and a block for it
    // (the kept one when it is large enough; null without memory).
    std::uint64_t TakeSequence() noexcept { return nextPosted_++; }
    // Returns the number just taken, for a receive that was never posted; only within
    // the same hold of operationLock as TakeSequence.
    void GiveBackSequence() noexcept { --nextPosted_; }
    // The kept block is exchanged atomically, so a receive's block may also be taken
    // on a pool thread without operationLock.
    SmartHeap::_Block* BlockFor(unsigned int size);
    // Takes over a use of the block of a receive that went to the filters, and keeps
    // the block, emptied, for the next receive when no filter holds a use of it any
    // more; otherwise gives the use back. Under linkLock.
    void KeepUnlessShared(SmartHeap::_Block* block);

    // Delivery, under linkLock. A completion whose number is next is handed on at once
    // (Advance); an early one is held (Hold throws std::bad_alloc without room, and
    // then the block is still the caller's). TakeNextHeld hands out the held one that
    // is next now, if any, advancing past it.
    bool IsNext(std::uint64_t sequence) const noexcept { return sequence == nextDelivered_; }
    void Advance() noexcept { ++nextDelivered_; }
    void Hold(std::uint64_t sequence, const Completion& completion);
    bool TakeNextHeld(Completion& next);

    // Appends data to the read stream, under linkLock: true when all of it was taken.
    // A block of the link's own receive (`ownBlock`: nobody else has a use of it) is
    // handed to the stream whole when the stream is empty (and it holds a KiB or
    // more) or the block is at least half full, and otherwise copied and kept for the next receive; any other block is
    // copied and goes back to the heap. Once the stream could not take everything it
    // is broken: nothing more is appended, and the stream has ended.
    bool Append(SmartHeap::_Block* block, unsigned int size, bool ownBlock);
    // After the program was told of an append, under linkLock: a block handed whole to
    // an empty stream is kept for the next receive when the stream has consumed it
    // meanwhile and `keep()` is true (the link still delivers); otherwise the link's
    // use of it goes.
    template <typename KeepTest> void TakeBackLent(const KeepTest& keep) noexcept
    {
        if (lent_ != nullptr)
            TakeBackLentBlock(keep());
    }
    bool Broken() const noexcept { return broken_; }
    ReadStreamRecord& ReadStream() noexcept { return readStream_; }

    // The end of the stream, under linkLock: nothing is delivered after it, and what is
    // held or kept goes back to the heap.
    bool Ended() const noexcept { return ended_; }
    void End() noexcept;
    // Frees what is held and kept without ending the stream (the link closed).
    void FreeHeld() noexcept;

    // The peer's end of stream: set under linkLock and operationLock when it is handed
    // on, read from any thread. The program's opt-in to stay open after it.
    bool PeerEnded() const noexcept { return peerEnded_.load(std::memory_order_acquire); }
    void MarkPeerEnded() noexcept { peerEnded_.store(true, std::memory_order_release); }
    bool KeepOpenAfterPeerEnds() const noexcept { return keepOpen_.load(std::memory_order_acquire); }
    void SetKeepOpenAfterPeerEnds(bool keepOpen) noexcept { keepOpen_.store(keepOpen, std::memory_order_release); }

private:
    bool Lend(SmartHeap::_Block* block, unsigned int size);
    void TakeBackLentBlock(bool keep) noexcept;

    using HeldCompletions
        = std::map<std::uint64_t, Completion, std::less<>, MPHeapAllocator<std::pair<const std::uint64_t, Completion>>>;

    // Completions that came early, in a map that the first one creates and the last
    // one taken out frees: receives complete in order nearly always, and an empty map
    // in every link would cost more than the pointer.
    struct HeldMap : TL::SmallObject<HeldMap> {
        HeldCompletions entries;
    };

    std::uint64_t nextPosted_ = 0; // guarded by operationLock
    // Guarded by linkLock.
    std::uint64_t nextDelivered_ = 0;
    std::unique_ptr<HeldMap> held_;
    ReadStreamRecord readStream_;
    // The block of the last receive delivered, kept for the next Recv (which takes it
    // under operationLock, while a delivery puts it back under linkLock).
    std::atomic<SmartHeap::_Block*> spareBlock_ { nullptr };
    // The link's second use of the block it last handed whole to an empty stream,
    // until TakeBackLent; guarded by linkLock.
    SmartHeap::_Block* lent_ = nullptr;

    // Guarded by linkLock, beside the flags below so that they pack.
    bool ended_ = false;
    bool broken_ = false; // data was lost for want of memory in the read stream

    std::atomic<bool> peerEnded_ { false };
    std::atomic<bool> keepOpen_ { false };
};

} // namespace Halvrin::Network::Impl::TCP
