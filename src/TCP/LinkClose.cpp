// Closing a TCP link and its closed notification.
#include <memory>
#include <new>

#include "Async/DispatchCompletion.h"
#include "Async/ScopedLock.h"
#include "Filter/IFilterChain.h"
#include "Frame/LastError.h"
#include "TCP/AsyncResultDisconnect.h"
#include "TCP/AsyncResultFarewell.h"
#include "TCP/CloseRelay.h"
#include "TCP/Link.h"
#include "TCP/LinkRef.h"

namespace Halvrin::Network::Impl::TCP {
namespace {

// A valid buffer address for the zero-length post that carries a closed notification
// when the pool refuses it as a work item. A transfer of 0 bytes never reads or writes
// it, so every link can share it.
char closeCarrier = 0;

} // namespace

bool Link::Close()
{
    if (filterChain_ != nullptr)
        AnnounceClose();
    return CloseBecause(Network::Link::CloseReason::ClosedByProgram);
}

void Link::AnnounceClose() noexcept
{
    // As for a filtered send: a thread that holds another link's linkLock does not
    // wait for this one. Should it be busy, the filters are not told and the link
    // closes at once, as it would without them; waiting could deadlock.
    const bool tried = LinkLocksHeldByThisThread() > 0;
    if (tried && !TryLock())
        return;
    ScopedLock<ILink> delivery(*this);
    if (tried)
        Unlock();
    if (closeNotified_)
        return;
    {
        ScopedLock guard(operationLock_);
        if (closing_)
            return;
        // A closing message is small and comes last: the socket sends it at once
        // instead of holding it back for the acknowledgement of what went before,
        // which the close that follows could cut off. Under operationLock, so the
        // socket is still this link's.
        const int noDelay = 1;
        Sockets::setsockopt(socket_.socket, Sockets::IPPROTO_TCP, Sockets::TCP_NODELAY,
            reinterpret_cast<const char*>(&noDelay), sizeof(noDelay));
    }
    // Sends handed over before the close go first, so that what a filter writes
    // now (a closing message) follows them.
    RunDeferredSends();
    unsigned long long queuedBefore = 0;
    {
        ScopedLock sending(send_.Lock());
        queuedBefore = send_.Queue().Pushes();
    }
    try {
        filterChain_->DoOnLinkClosing(this);
    } catch (...) {
        // A hook that throws has nothing more to say; the close goes on all the same.
    }
    // Only a filter that queued a closing message has the queue written before the
    // end; otherwise the close drops what is queued, as on a link without filters.
    bool hooksSent = false;
    {
        ScopedLock sending(send_.Lock());
        hooksSent = send_.Queue().Pushes() != queuedBefore;
    }
    if (hooksSent)
        PostFarewells();
}

void Link::PostFarewells() noexcept
{
    // The queue posts one send at a time, after the one before has completed; the
    // socket closes before that. A closing message must follow everything queued
    // before it, or the peer would read it after a gap in the stream, so the whole
    // queue behind the send in flight is posted now, each entry with a record of its
    // own. The socket's own queue keeps them in order behind that send: once it has
    // been written they are written at once, as far as the socket's buffer takes
    // them, and leave before the end of the connection; while it waits for a peer
    // that does not read, they wait with it and are dropped by the close. Nothing
    // here waits.
    ScopedLock sending(send_.Lock());
    SendEntry* entry = send_.Queue().TakeBehindFront();
    ScopedLock guard(operationLock_);
    bool posting = !closing_;
    while (entry != nullptr) {
        SendEntry* const next = entry->next;
        entry->next = nullptr;
        if (!posting) {
            delete entry;
            entry = next;
            continue;
        }
        AsyncResultFarewell* record = nullptr;
        try {
            record = new AsyncResultFarewell(socket_.socket, this, entry);
        } catch (...) {
            // The entry is still ours; what follows it must not go out after a gap.
            delete entry;
            posting = false;
            entry = next;
            continue;
        }
        if (!ioTask_->PostSend(record, record->Data(), record->Size())) {
            // Refused by the socket: still ours, and the last one tried.
            delete record;
            posting = false;
        }
        entry = next;
    }
}

bool Link::CloseBecause(unsigned int reason)
{
    // Set when neither the pool nor the socket would carry the notification; it then
    // runs on this thread once operationLock is released.
    AsyncResultDisconnect* runHere = nullptr;
    {
        ScopedLock guard(operationLock_);
        if (closing_) {
            SetLastError(ErrorCode::NotStarted);
            return false;
        }
        // The record is made now, for the one close a link has. Without memory for it
        // the close still goes on: the owner's relay builds the record in room of its
        // own or, when another close holds that room, notifies this link after that
        // one (null here), so that no close fails for want of memory. Should the
        // record's constructor throw, nothing has changed.
        AsyncResultDisconnect* notification = nullptr;
        try {
            notification = new AsyncResultDisconnect(socket_.socket, this, owner_);
        } catch (const std::bad_alloc&) {
            notification = owner_->closeRelay->Take(this, socket_.socket, owner_);
        }
        closing_.store(true, std::memory_order_release);
        closeReason_.store(reason, std::memory_order_release);
        ioTask_->GetTask().Unbind(socket_.socket);

        // The notification normally goes to the pool as a work item. A pool that
        // refuses it (out of memory for the item) must not leave the link half
        // closed, with its owner never told and its key never removed: the record is
        // then posted as a zero-length send on the socket, which the engine always
        // completes on a pool thread (at once, or when the close below completes
        // what is pending).
        if (notification != nullptr && !ioTask_->Queue(notification)
            && !ioTask_->PostSend(notification, &closeCarrier, 0))
            runHere = notification;
        CloseSocket();
    }

    if (runHere != nullptr) {
        // Both refused: run the notification here, as a pool thread would, after
        // operationLock is gone, so it takes linkLock first as every delivery does.
        DispatchCompletion(0, 0, runHere->GetOverlapped());
    }
    SetLastError(ErrorCode::Success);
    return true;
}

void Link::CloseSocket() noexcept
{
    // The configuration refuses new calls first; one already past its check meets a
    // closed handle, which the socket layer refuses the same way.
    config_.MarkSocketClosed();
    // No shutdown first: closing the socket ends the connection the same way (what
    // was written still goes out, then the end) and cancels what is pending. A
    // shutdown before it made the socket layer finish each pending receive and send
    // at once, a read and a completion per link that the close throws away, and took
    // the socket off its poller a second time: most of what closing many links cost.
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
