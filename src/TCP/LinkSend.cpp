// The send path of a TCP link: Send hands the data to the filters or straight to
// DeliverSend, which queues it; the queue is written with one overlapped send at a
// time, in order, and a partial send is resumed where it stopped.
#include <cstring>
#include <memory>
#include <new>

#include "Async/ScopedLock.h"
#include "Filter/IFilterChain.h"
#include "Frame/LastError.h"
#include "TCP/AsyncResultSend.h"
#include "TCP/Link.h"

namespace Halvrin::Network::Impl::TCP {

bool Link::Send(SmartHeap::_Block* block, unsigned int size)
{
    if (block == nullptr || size == 0 || SmartHeap::GetSize(block) < size) {
        SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    // The link's own use of the block; the caller keeps its own.
    return SendTaking(SmartHeap::Copy(block), size);
}

bool Link::Send(SmartHeap::_Block* block)
{
    // The whole block: its size is the size to send, so it is asked for once.
    const unsigned int size = SmartHeap::GetSize(block);
    if (size == 0) {
        SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    return SendTaking(SmartHeap::Copy(block), size);
}

bool Link::Send(const void* data, unsigned int size)
{
    if (data == nullptr || size == 0) {
        SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    // Without filters the data goes from the caller's memory into the socket, and only
    // what the socket's buffer does not take is copied.
    if (filterChain_ == nullptr)
        return SendData(data, size);
    SmartHeap::_Block* block = SmartHeap::Alloc(size);
    if (block == nullptr) {
        SetLastError(ErrorCode::OutOfMemory);
        return false;
    }
    std::memcpy(block, data, size);
    // The new block's only use goes to the link: no second use is taken and given
    // back, as the block forms do with the caller's block.
    return SendTaking(block, size);
}

bool Link::SendTaking(SmartHeap::_Block* block, unsigned int size)
{
    if (filterChain_ == nullptr) {
        if (!QueueSend(block, size))
            return !RefuseEndedSend();
        SetLastError(ErrorCode::Success);
        return true;
    }
    // A thread that holds another link's linkLock does not wait for this one: its
    // holder may be sending to that other link. The send is handed over.
    const bool tried = LinkLocksHeldByThisThread() > 0;
    if (tried && !TryLock())
        return DeferSend(block, size);
    // The filters' hooks take linkLock; it is taken here first, before sendLock, so
    // that a send from inside a delivery and a send from another thread take the two
    // in the same order. (After a successful try the guard takes it once more and the
    // try's hold goes at once.)
    ScopedLock<ILink> delivery(*this);
    if (tried)
        Unlock();
    // sendLock keeps the filtered sends of this link passing the chain one at a time,
    // in the order in which they got here, and orders them against the end of sending:
    // a send that got here first is written before it. Sends handed over earlier go
    // first.
    RunDeferredSends();
    ScopedLock sending(send_.Lock());
    if (send_.Ended()) {
        SmartHeap::Free(block);
        return !RefuseEndedSend();
    }
    if (closeNotified_) {
        // The chain may be gone with the owner by now; the data is dropped as on any
        // closing link.
        SmartHeap::Free(block);
    } else {
        filterChain_->DoOnSend(this, block, size);
    }
    SetLastError(ErrorCode::Success);
    return true;
}

void Link::DeliverSend(SmartHeap::_Block* block, unsigned int size)
{
    // What a filter passes on after sending ended is dropped; the filter's own caller
    // was told when it sent.
    QueueSend(block, size);
}

bool Link::QueueSend(SmartHeap::_Block* block, unsigned int size)
{
    if (size == 0) {
        // Nothing to send; an empty entry would stall the queue behind it.
        SmartHeap::Free(block);
        return true;
    }

    bool closeLater = false;
    bool broken = false;
    {
        ScopedLock sending(send_.Lock());
        if (!send_.Admits()) {
            SmartHeap::Free(block);
            return false;
        }
        // With nothing queued ahead of it, the data goes into the socket's buffer here
        // and now, as far as the buffer takes it: written whole, it needs no entry, no
        // record and no completion. Only what is left waits in the queue. A block
        // smaller than the size is refused by the entry it then gets.
        const bool wasIdle = send_.Queue().Empty();
        const unsigned int written = wasIdle && SmartHeap::GetSize(block) >= size ? WriteNow(block, size) : 0;
        if (written == size) {
            send_.Queue().CountPush();
            SmartHeap::Free(block);
            return true;
        }
        QueueRest(block, written, size, wasIdle, written != 0, closeLater, broken);
    }
    if (broken) {
        // The front went out and the rest cannot follow: the stream ends here.
        CloseBecause(Network::Link::CloseReason::Failed);
        throw std::bad_alloc();
    }
    if (closeLater)
        CloseBecause(Network::Link::CloseReason::Failed);
    return true;
}

bool Link::SendData(const void* data, unsigned int size)
{
    bool closeLater = false;
    bool broken = false;
    {
        ScopedLock sending(send_.Lock());
        if (!send_.Admits())
            return !RefuseEndedSend();
        const bool wasIdle = send_.Queue().Empty();
        const unsigned int written = wasIdle ? WriteNow(data, size) : 0;
        if (written == size) {
            send_.Queue().CountPush();
            SetLastError(ErrorCode::Success);
            return true;
        }
        // The rest is copied into a block of its own, queued behind what went before.
        const unsigned int left = size - written;
        SmartHeap::_Block* rest = SmartHeap::Alloc(left);
        if (rest == nullptr && written == 0) {
            SetLastError(ErrorCode::OutOfMemory);
            return false;
        }
        if (rest == nullptr) {
            broken = true;
        } else {
            std::memcpy(rest, static_cast<const char*>(data) + written, left);
            QueueRest(rest, 0, left, wasIdle, written != 0, closeLater, broken);
        }
    }
    if (broken) {
        // The front went out and the rest cannot follow: the stream ends here.
        CloseBecause(Network::Link::CloseReason::Failed);
        SetLastError(ErrorCode::OutOfMemory);
        return false;
    }
    if (closeLater)
        CloseBecause(Network::Link::CloseReason::Failed);
    SetLastError(ErrorCode::Success);
    return true;
}

void Link::QueueRest(SmartHeap::_Block* block, unsigned int offset, unsigned int size, bool wasIdle, bool frontWritten,
    bool& closeLater, bool& broken)
{
    std::unique_ptr<SendEntry> entry;
    try {
        entry.reset(NewSendEntry(block, size));
    } catch (...) {
        // Not taken over by an entry (no memory, or a block smaller than size): the
        // block is the link's and goes back here. With nothing written yet the send
        // fails and the link carries on; once a front was written it cannot.
        SmartHeap::Free(block);
        if (!frontWritten)
            throw;
        broken = true;
        return;
    }
    entry->offset = offset;
    entry->remaining = size - offset;
    send_.Queue().PushBack(entry.release());
    if (!wasIdle)
        return;
    try {
        if (!PostFront(closeLater))
            DropFront();
    } catch (...) {
        // No record could be made: nothing is posted, so the entry must not stay at
        // the front, where it would hold every later send back for good.
        DropFront();
        throw;
    }
}

unsigned int Link::WriteNow(const void* data, unsigned int size)
{
    // Only on a socket that never blocks, and only while nothing else decides what
    // follows the data: a sending side that has ended (a send handed over before the
    // end still passing the filters) finishes through the queue, which takes the
    // step due once the last byte is written.
    if (socket_.blocking || send_.Ended())
        return 0;
    // Under operationLock, as a post is: the socket is still this link's.
    ScopedLock guard(operationLock_);
    if (closing_)
        return 0;
    const int sent = Sockets::send(socket_.socket, static_cast<const char*>(data), static_cast<int>(size), 0);
    // A full buffer, or a failure: the queue posts the data and reports the failure
    // through its completion, as it would have without this try.
    return sent > 0 ? static_cast<unsigned int>(sent) : 0;
}

bool Link::PostFront(bool& closeLater)
{
    SendEntry* front = send_.Queue().Front();
    if (front == nullptr || front->remaining == 0) {
        SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    ScopedLock guard(operationLock_);
    // A post and Close exclude each other: this post happens before the socket is
    // closed, or sees closing and posts nothing.
    if (closing_) {
        SetLastError(ErrorCode::NotStarted);
        return false;
    }
    // The record of the last send when there is one: a link that sends one message
    // after another allocates none.
    std::unique_ptr<AsyncResultSend> record(keptSendRecord_.exchange(nullptr, std::memory_order_acquire));
    if (record)
        record->Reuse(this);
    else
        record.reset(new AsyncResultSend(socket_.socket, this));
    const char* tail = reinterpret_cast<const char*>(front->block) + front->offset;
    if (ioTask_->PostSend(record.get(), tail, front->remaining)) {
        record.release();
        SetLastError(ErrorCode::Success);
        return true;
    }
    // The socket call failed: the record goes to the pool, completes with 0 bytes and
    // closes the link there. A pool that refuses it leaves the close to the caller,
    // after it has let go of sendLock.
    if (ioTask_->Queue(record.get()))
        record.release();
    else
        closeLater = true;
    SetLastError(ErrorCode::Failed);
    return false;
}

void Link::DropFront() noexcept
{
    SendEntry* entry = send_.Queue().PopFront();
    if (entry == nullptr)
        return;
    // The entry gives its block back now; its memory is kept for the next one, so that
    // a link that sends one message after another allocates no entry for each.
    entry->~SendEntry();
    if (void* before = keptSendEntry_.exchange(entry, std::memory_order_acq_rel))
        SendEntry::operator delete(before);
}

SendEntry* Link::NewSendEntry(SmartHeap::_Block* block, unsigned int size)
{
    void* memory = keptSendEntry_.exchange(nullptr, std::memory_order_acquire);
    if (memory == nullptr)
        return new SendEntry(block, size);
    try {
        return ::new (memory) SendEntry(block, size);
    } catch (...) {
        SendEntry::operator delete(memory);
        throw;
    }
}

void Link::KeepSendRecord(AsyncResultSend* record) noexcept
{
    delete keptSendRecord_.exchange(record, std::memory_order_acq_rel);
}

void Link::CompleteSend(unsigned int bytes)
{
    if (bytes == 0) {
        // The connection is lost, or the link's own close completed the send. The
        // front entry stays queued until the link is destroyed.
        CloseBecause(Network::Link::CloseReason::Failed);
        return;
    }

    bool failedLater = false;
    bool completed = false;
    {
        ScopedLock sending(send_.Lock());
        SendQueue& queue = send_.Queue();
        try {
            if (SendEntry* front = queue.Front()) {
                queue.AdvanceFront(bytes);
                if (front->remaining == 0)
                    DropFront();
            }
            // After a partial send the front is the same entry again, with its rest.
            if (!queue.Empty() && !PostFront(failedLater))
                DropFront();
            // The last queued byte has been written and an ended sending side waits
            // for it.
            completed = StepIfWritten();
        } catch (...) {
            // No record for the next post: the rest of the stream can no longer leave
            // in order, so the link closes instead of stalling with data queued.
            DropFront();
            failedLater = true;
        }
    }
    if (failedLater)
        CloseBecause(Network::Link::CloseReason::Failed);
    else if (completed)
        CloseBecause(Network::Link::CloseReason::Completed);
}

} // namespace Halvrin::Network::Impl::TCP
