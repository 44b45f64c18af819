// The receive path of a TCP link: receives are numbered as they are posted and
// handed on strictly in that order, the end of the stream included, whatever order
// their completions arrive in. The peer's end of stream ends receiving only: what is
// queued to the peer is still written, since a peer that half-closes (sends its
// request, shuts its sending side down, then reads) still wants the reply.
#include <memory>

#include "Async/ScopedLock.h"
#include "Filter/IFilterChain.h"
#include "Frame/LastError.h"
#include "TCP/AsyncResultRecv.h"
#include "TCP/Link.h"
#include "TCP/LinkRef.h"

namespace Halvrin::Network::Impl::TCP {
namespace {

// The status a receive record carries when its 0-byte completion must close the link
// at once instead of being taken for the peer's end: its post failed, or it asked for
// no bytes at all.
constexpr unsigned int ReceiveThatCloses = 0xFFFFFFFFu;

} // namespace

bool Link::Recv(unsigned int size)
{
    // A receive whose post failed and that the pool refused to complete: it is
    // completed here with 0 bytes once operationLock is released, so that its place
    // in the sequence is filled and the link closes in order.
    std::unique_ptr<AsyncResultRecv> completeHere;
    // A receive that was never posted: dropped once operationLock is released.
    std::unique_ptr<AsyncResultRecv> unposted;
    {
        ScopedLock guard(operationLock_);
        // After the peer's end nothing more can arrive.
        if (closing_ || receive_.PeerEnded()) {
            SetLastError(ErrorCode::NotStarted);
            return false;
        }
        // A receive of some bytes takes its block only once the socket has data, so
        // that an idle link holds none. A zero-length one takes its (empty) block now,
        // as it has nothing to wait for.
        SmartHeap::_Block* block = nullptr;
        if (size == 0) {
            block = receive_.BlockFor(size);
            if (block == nullptr) {
                SetLastError(ErrorCode::OutOfMemory);
                return false;
            }
        }
        // Numbering and posting happen under one lock, so the engine takes the
        // stream's bytes in the order of the numbers. The record of an earlier receive
        // is used again when one has been given back.
        AsyncResultRecv* record = keptRecvRecord_.exchange(nullptr, std::memory_order_acquire);
        if (record != nullptr) {
            record->Reuse(block, receive_.TakeSequence(), this);
        } else {
            try {
                record = new AsyncResultRecv(socket_.socket, block, receive_.TakeSequence(), this);
            } catch (...) {
                SmartHeap::Free(block);
                throw;
            }
        }
        bool posted;
        if (size == 0) {
            // It completes with 0 bytes like the peer's end; it is marked so that it
            // closes the link at once, as it always has.
            record->SetStatus(ReceiveThatCloses);
            posted = ioTask_->PostRecv(record, block, size);
        } else {
            posted = ioTask_->PostRecvWhenReadable(record, size, &AsyncResultRecv::BlockSource);
            if (!posted && Diagnostics::GetLastError() == ErrorCode::OutOfMemory) {
                // The socket had data at once and there was no block for it: nothing
                // was posted, so the number goes back and the link stays as it was.
                receive_.GiveBackSequence();
                unposted.reset(record);
            }
        }
        if (posted) {
            SetLastError(ErrorCode::Success);
            return true;
        }
        if (!unposted) {
            // The record completes with 0 bytes on a pool thread, which closes the
            // link; the mark tells that completion from the peer's end.
            record->SetStatus(ReceiveThatCloses);
            if (!ioTask_->Queue(record))
                completeHere.reset(record);
        }
    }
    if (unposted) {
        unposted.reset();
        SetLastError(ErrorCode::OutOfMemory);
        return false;
    }
    if (completeHere)
        CompleteRecv(completeHere->GetBlock(), completeHere->GetSequence(), 0, true);
    SetLastError(ErrorCode::Failed);
    return false;
}

void Link::KeepRecvRecord(AsyncResultRecv* record) noexcept
{
    delete keptRecvRecord_.exchange(record, std::memory_order_acq_rel);
}

void Link::CompleteRecv(
    SmartHeap::_Block* block, std::uint64_t sequence, unsigned int bytes, bool failed, LinkRef* held)
{
    ScopedLock<ILink> delivery(*this);
    if (closeNotified_ || receive_.Ended()) {
        // Nobody is listening any more, or this receive comes after the end.
        SmartHeap::Free(block);
        return;
    }
    const LinkReceiveSide::Completion completion { block, bytes, failed };
    if (!receive_.IsNext(sequence)) {
        // Early: held until every receive posted before it has been handed on.
        try {
            receive_.Hold(sequence, completion);
        } catch (...) {
            // Without room to hold it the stream has a hole: the link closes rather
            // than deliver later data out of order.
            SmartHeap::Free(block);
            CloseBecause(Network::Link::CloseReason::Failed);
            throw;
        }
        return;
    }

    // In order, the common case: handed on without touching the held receives.
    receive_.Advance();
    HandOnReceive(completion, held);

    // Then every held receive that is next in line. The state is read afresh each
    // time: a callback may have closed the link, or ended the stream.
    LinkReceiveSide::Completion next {};
    while (!closeNotified_ && !receive_.Ended() && receive_.TakeNextHeld(next))
        HandOnReceive(next, held);
}

void Link::HandOnReceive(const LinkReceiveSide::Completion& completion, LinkRef* held)
{
    if (completion.bytes == 0) {
        // The end of the stream, or a failed or cancelled receive, reached after every
        // byte received before it has been handed on. What is held behind it came
        // after the end and is dropped.
        SmartHeap::Free(completion.block);
        if (!completion.failed) {
            EndOfStream();
            return;
        }
        // A broken connection: nothing queued can reach the peer any more.
        receive_.End();
        CloseBecause(Network::Link::CloseReason::Failed);
        return;
    }
    if (filterChain_ == nullptr) {
        DeliverToReadStream(completion.block, completion.bytes, true, held);
        return;
    }
    // As on a link without filters, only a block the receive filled less than half is
    // kept. A fuller one is a stream moving in bulk, whose filters and program take
    // blocks as large at once (a TLS filter's records, the echo of a message); the
    // memory the freed block leaves serves those (TLS bulk, 3 s: some 20,000 page
    // faults this way, 300,000 with every block kept).
    if (completion.bytes >= SmartHeap::GetSize(completion.block) / 2) {
        filterChain_->DoOnReceived(this, completion.block, completion.bytes);
        return;
    }
    // The filters take over the block's use. The link takes one of its own, so that a
    // block no filter holds any more once the chain returns (every filter that
    // decrypts or copies what it needs) serves the next receive, instead of a new one
    // of the receive's full size being taken and freed for every small message.
    SmartHeap::_Block* own = SmartHeap::Copy(completion.block);
    try {
        filterChain_->DoOnReceived(this, completion.block, completion.bytes);
    } catch (...) {
        SmartHeap::Free(own);
        throw;
    }
    // A link that closed or ended meanwhile keeps nothing more.
    if (closeNotified_ || receive_.Ended())
        SmartHeap::Free(own);
    else
        receive_.KeepUnlessShared(own);
}

void Link::DeliverReceived(SmartHeap::_Block* block, unsigned int size)
{
    // From the end of the filter chain, with a block that the filters may share. An
    // empty event is a filter's end of stream (a protocol that ends inside the data,
    // such as an encrypted stream's closing message).
    ScopedLock<ILink> delivery(*this);
    if (size == 0) {
        SmartHeap::Free(block);
        if (!closeNotified_ && !receive_.Ended())
            EndOfStream();
        return;
    }
    DeliverToReadStream(block, size, false, nullptr);
}

void Link::EndOfStream()
{
    receive_.End();
    {
        // Under operationLock, so that a Recv either was posted before this (and its
        // completion is dropped) or sees the end and is refused.
        ScopedLock guard(operationLock_);
        // A receive that ended while the link's own close was under way: that is no
        // end of the peer's.
        if (closing_)
            return;
        receive_.MarkPeerEnded();
    }

    bool closeNow = false;
    const bool keepOpen = receive_.KeepOpenAfterPeerEnds();
    {
        ScopedLock sending(send_.Lock());
        // Both directions have ended, or are to end once the queue is written. A
        // sending side the program keeps open stays open.
        if (!keepOpen || send_.Ended())
            closeNow = EndSending(LinkSendSide::End::Close, false);
    }
    if (keepOpen && !closeNotified_) {
        // The program is told through its received callback, with nothing new in the
        // read stream, before a close that the end may bring about.
        LinkRef self(this);
        if (owner_->onReceived != nullptr)
            owner_->onReceived(&self, owner_->onReceivedData);
    }
    if (closeNow)
        CloseBecause(Network::Link::CloseReason::Completed);
}

void Link::DeliverToReadStream(SmartHeap::_Block* block, unsigned int size, bool ownBlock, LinkRef* held)
{
    if (closeNotified_ || receive_.Broken()) {
        // A filter that held data back until after the close: the owner may be gone.
        // Or data after a hole in the stream, which must not reach the program.
        SmartHeap::Free(block);
        return;
    }
    // A stream that could not take everything ends here: the program gets what was
    // taken, and the link closes after it.
    const bool takenWhole = receive_.Append(block, size, ownBlock);
    if (owner_->onReceived != nullptr) {
        // The hook's reference: the caller's when it holds one for the whole call (a
        // receive's record does), so that a message costs no count taken and dropped.
        LinkRef own;
        if (held == nullptr) {
            own = LinkRef(this);
            held = &own;
        }
        owner_->onReceived(held, owner_->onReceivedData);
    }
    receive_.TakeBackLent([this] { return !closeNotified_ && !receive_.Ended(); });
    if (!takenWhole)
        CloseBecause(Network::Link::CloseReason::Failed);
}

ReadStreamRecord* Link::LockReadStream()
{
    // The read stream is guarded by linkLock itself: every delivery holds it already,
    // and an application that holds the stream and sends on a filtered link (whose
    // hooks take linkLock) then takes nothing in the reverse order of a delivery.
    Lock();
    SetLastError(ErrorCode::Success);
    return &receive_.ReadStream();
}

bool Link::UnlockReadStream()
{
    Unlock();
    SetLastError(ErrorCode::Success);
    return true;
}

} // namespace Halvrin::Network::Impl::TCP
