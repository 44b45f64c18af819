// Filtered sends handed over between threads. A thread that holds one link's linkLock
// and sends on another filtered link cannot wait for that link's linkLock: the thread
// holding it may be doing the same the other way round (two links relaying to each
// other from their received callbacks). Such a send is queued on the link instead,
// and whoever holds linkLock passes it through the filters before letting go, or the
// sender does so itself when the lock has come free meanwhile.
#include <atomic>
#include <memory>

#include "Async/ScopedLock.h"
#include "Filter/IFilterChain.h"
#include "Frame/LastError.h"
#include "TCP/Link.h"

namespace Halvrin::Network::Impl::TCP {

bool Link::TryLock() noexcept
{
    if (!linkLock_.TryLock())
        return false;
    ++lockDepth_;
    ++LinkLocksHeldByThisThread();
    return true;
}

bool Link::DeferSend(SmartHeap::_Block* block, unsigned int size)
{
    std::unique_ptr<SendEntry> entry;
    try {
        entry.reset(new SendEntry(block, size));
    } catch (...) {
        SmartHeap::Free(block);
        throw;
    }
    // The end of sending is ordered against the hand-over: a send handed over before
    // it is written before the end, one after it is answered as on any path.
    if (!send_.Defer(entry.get()))
        return !RefuseEndedSend();
    entry.release();
    // The holder may have let go between the failed try and the queuing, having
    // found nothing to run: then nobody else will run this send.
    RunDeferredSendsIfFree();
    SetLastError(ErrorCode::Success);
    return true;
}

void Link::RunDeferredSends() noexcept
{
    if (!send_.AnyHandedOver())
        return;
    // Called where the caller's last error may still be read (UnlockReadStream,
    // the end of a filtered Send); the sends run here leave it as it was.
    const unsigned int callersError = Diagnostics::GetLastError();
    bool closeLater = false;
    {
        ScopedLock sending(send_.Lock());
        while (SendEntry* entry = send_.TakeHandedOver()) {
            // The entry's use of the block goes on with the event.
            SmartHeap::_Block* const block = SmartHeap::Copy(entry->block);
            const unsigned int size = entry->remaining;
            delete entry;
            if (closeNotified_) {
                // As a filtered send on a closed link: the chain may be gone with the owner.
                SmartHeap::Free(block);
                continue;
            }
            // Accepted before sending ended: what the filters pass on is queued.
            LinkSendSide::AdmittingHandedOver admitting(send_);
            try {
                filterChain_->DoOnSend(this, block, size);
            } catch (...) {
                // A hook that throws on a send handed over has nobody to tell; the send
                // ends there, as it would for the caller of Send.
            }
        }
        // An end of sending left its step to this run when it found sends handed over;
        // if nothing of them is queued, nothing else will take it.
        closeLater = StepIfWritten();
    }
    if (closeLater) {
        try {
            Close();
        } catch (...) {
            // No memory for the closed notification: a later Close may still succeed.
        }
    }
    Diagnostics::SetLastError(callersError);
}

void Link::RunDeferredSendsIfFree() noexcept
{
    // Pairs with the fence on the other side: a sender that queued and then failed
    // to take the lock, and a holder that let go and then found nothing queued,
    // cannot both miss each other.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    while (send_.AnyHandedOver() && linkLock_.TryLock()) {
        ++lockDepth_;
        ++LinkLocksHeldByThisThread();
        RunDeferredSends();
        --lockDepth_;
        --LinkLocksHeldByThisThread();
        linkLock_.Unlock();
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

} // namespace Halvrin::Network::Impl::TCP
