// Closing a TCP link and its closed notification.
#include <memory>
#include <new>

#include "Async/DispatchCompletion.h"
#include "Async/ScopedLock.h"
#include "Filter/IFilterChain.h"
#include "Frame/LastError.h"
#include "TCP/AsyncResultDisconnect.h"
#include "TCP/Link.h"
#include "TCP/LinkRef.h"

namespace Halvrin::Network::Impl::TCP {

bool Link::Close()
{
    // Set when neither the pool nor the socket would carry the notification; it then
    // runs on this thread once operationLock is released.
    std::unique_ptr<AsyncResultDisconnect> runHere;
    {
        ScopedLock guard(operationLock_);
        if (closing_) {
            SetLastError(ErrorCode::NotStarted);
            return false;
        }
        // The record goes into the memory set aside for it when the link was built, so
        // that no close fails for want of memory. Should its constructor throw, the
        // memory is still the link's and nothing has changed.
        std::unique_ptr<AsyncResultDisconnect> notification(
            ::new (closeRecordMemory_.get()) AsyncResultDisconnect(socket_.socket, this, owner_));
        // From here the record owns the memory; deleting it gives the memory back to
        // MPHeap, where SmallObject's operator delete sends every record.
        closeRecordMemory_.release();
        closing_ = true;
        ioTask_->GetTask().Unbind(socket_.socket);

        // The notification normally goes to the pool as a work item. A pool that
        // refuses it (out of memory for the item) must not leave the link half
        // closed, with its owner never told and its key never removed: the record is
        // then posted as a zero-length send on the socket, which the engine always
        // completes on a pool thread (at once, or when the close below completes
        // what is pending).
        if (ioTask_->Queue(notification.get()) || ioTask_->PostSend(notification.get(), &closeCarrier_, 0))
            notification.release();
        else
            runHere = std::move(notification);
        CloseSocket();
    }

    if (runHere) {
        // Both refused: run the notification here, as a pool thread would, after
        // operationLock is gone, so it takes linkLock first as every delivery does.
        DispatchCompletion(0, 0, runHere.release()->GetOverlapped());
    }
    SetLastError(ErrorCode::Success);
    return true;
}

void Link::CloseSocket() noexcept
{
    // The configuration refuses new calls first; one already past its check meets a
    // closed handle, which the socket layer refuses the same way.
    config_.MarkSocketClosed();
    Sockets::shutdown(socket_.socket, Sockets::SD_BOTH);
    socket_.Close();
}

void Link::NotifyClosed()
{
    ScopedLock<ILink> delivery(*this);
    if (closeNotified_)
        return;
    LinkRef self(this);
    closeNotified_ = true;
    // Nothing held back can be delivered any more.
    receive_.FreeHeld();

    // The owner is told first, then the filters; the event ends in DeliverLinkClosed,
    // which takes the key out of the tracker. After that the owner may be gone at any
    // moment, so nothing below touches it.
    if (owner_->onClosed != nullptr)
        owner_->onClosed(&self, owner_->onClosedData);
    if (filterChain_ != nullptr)
        filterChain_->DoOnLinkClosed(this);
    else
        DeliverLinkClosed();
}

void Link::DeliverLinkClosed()
{
    RemoveTrackerKey();
}

void Link::RemoveTrackerKey() noexcept
{
    // Once only, by the closed event or by destruction, whichever comes first: a key
    // removed twice could take out the key of another link on a reused socket number.
    if (trackerKeyRemoved_.exchange(true, std::memory_order_acq_rel))
        return;
    try {
        tracker_->Remove(trackerKey_);
    } catch (...) {
        // The tracker's lock guard never raises in this use.
    }
}

} // namespace Halvrin::Network::Impl::TCP
