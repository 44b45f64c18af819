// Building, references, the opened event and destruction of a TCP link.
#include "TCP/Link.h"

#include <new>

#include "Async/ScopedLock.h"
#include "Filter/IFilterChain.h"
#include "Frame/LastError.h"
#include "Frame/SetupFailed.h"
#include "TCP/AsyncResultRecv.h"
#include "TCP/AsyncResultSend.h"
#include "TCP/LinkHandle.h"
#include "TCP/LinkRef.h"

namespace Halvrin::Network::Impl::TCP {
namespace {

// getsockname or getpeername into an endpoint; an endpoint whose call failed stays
// all zero.
template <class Query> void ReadEnd(Query query, Sockets::SOCKET socket, Endpoint& end)
{
    int length = static_cast<int>(sizeof(Sockets::sockaddr_in));
    if (query(socket, reinterpret_cast<Sockets::sockaddr*>(end.GetSockAddr()), &length) != 0)
        *end.GetSockAddr() = Sockets::sockaddr_in {};
}

} // namespace

Link::Link(Sockets::SOCKET socket, LinkOwner* owner, OperationTracker* tracker)
    : socket_(socket)
    , owner_(owner)
    , tracker_(tracker)
    , filterChain_(owner != nullptr ? owner->filterChain : nullptr)
    , ioTask_(owner != nullptr ? owner->ioTask : nullptr)
    , trackerKey_(socket)
    , config_(socket)
{
    if (socket == Sockets::INVALID_SOCKET) {
        SetLastError(ErrorCode::InvalidSocket);
        throw SetupFailed("Link: no socket");
    }
    if (owner_ == nullptr || tracker_ == nullptr || ioTask_ == nullptr)
        throw SetupFailed("Link: no owner, tracker or completion task");

    ReadEnd(Sockets::getsockname, socket, localEndpoint_);
    ReadEnd(Sockets::getpeername, socket, remoteEndpoint_);

    if (!ioTask_->GetTask().Bind(socket))
        throw SetupFailed("Link: the socket cannot be bound to the pool");
    // A socket that never blocks lets a send with nothing queued ahead of it go into
    // the socket's buffer at once (WriteNow); the overlapped transfers do not depend
    // on the mode. One that stays blocking only sends through the queue.
    if constexpr (Sockets::NonBlockingSendReturnsAtOnce) {
        Sockets::u_long nonBlocking = 1;
        if (Sockets::ioctlsocket(socket_.socket, Sockets::FIONBIO, &nonBlocking) == 0)
            socket_.blocking = false;
    }
}

Link* Link::Create(Sockets::SOCKET socket, LinkOwner* owner, OperationTracker* tracker)
{
    void* memory = nullptr;
    try {
        memory = Link::operator new(sizeof(Link));
    } catch (...) {
        // The constructor never ran, so nothing owns the socket yet.
        SocketHolder orphan(socket);
        throw;
    }
    try {
        return ::new (memory) Link(socket, owner, tracker);
    } catch (...) {
        Link::operator delete(memory);
        throw;
    }
}

Link::~Link()
{
    delete keptSendRecord_.exchange(nullptr, std::memory_order_acquire);
    delete keptRecvRecord_.exchange(nullptr, std::memory_order_acquire);
    if (void* entryMemory = keptSendEntry_.exchange(nullptr, std::memory_order_acquire))
        SendEntry::operator delete(entryMemory);
    // Nobody else holds a reference any more, so nothing below waits for another
    // thread; the locks are taken because the steps they guard expect them.
    try {
        {
            ScopedLock sending(send_.Lock());
            send_.Queue().Clear();
        }
        // Nobody holds a reference to hand a send over with any more.
        send_.ClearHandedOver();

        {
            ScopedLock<ILink> delivery(*this);
            Stream::Clear(receive_.ReadStream().stream);
            receive_.FreeHeld();
        }

        // A link that was never closed (its opened event never reached the owner, or
        // its references were given back too often) has nobody left to run a closed
        // notification for it: it closes its socket here, without queuing one, and
        // takes its key out of the tracker below.
        {
            ScopedLock guard(operationLock_);
            if (!closing_) {
                closing_.store(true, std::memory_order_release);
                CloseSocket();
            }
        }

        RunReleaseFunctions();
    } catch (...) {
        // Destruction goes on whatever a step or a release function raised.
    }

    // Normally the closed event took the key out already. Otherwise this is the last
    // time the link touches its owner's records: the owner's final wait may end now.
    // The read stream goes with the receive side, right after.
    RemoveTrackerKey();
}

void Link::Lock()
{
    linkLock_.Lock();
    ++lockDepth_;
    ++LinkLocksHeldByThisThread();
}

void Link::Unlock()
{
    // The outermost hold ends: what was handed over meanwhile passes the filters
    // first, and whatever was handed over after that look is run once the lock is
    // free (here, if nobody else has taken it).
    const bool outermost = lockDepth_ == 1;
    if (outermost)
        RunDeferredSends();
    --lockDepth_;
    --LinkLocksHeldByThisThread();
    // Only a filtered link has sends handed over. Once linkLock is free, another thread
    // may finish closing the link and give back the last reference, so the look after
    // the release is made with a reference of this thread's own; none can be taken when
    // the count is already 0, which means the link is being destroyed and its destroyer
    // waits for linkLock: then nothing is looked at after the release.
    const bool lookAfter = outermost && filterChain_ != nullptr && TakeReferenceUnlessDestroyed();
    linkLock_.Unlock();
    if (lookAfter) {
        RunDeferredSendsIfFree();
        // Not Release: the caller's last error stays as it was.
        if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
}

bool Link::TakeReferenceUnlessDestroyed() noexcept
{
    int count = refCount_.load(std::memory_order_relaxed);
    while (count > 0)
        if (refCount_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed))
            return true;
    return false;
}

int Link::AddRef()
{
    return refCount_.fetch_add(1, std::memory_order_relaxed) + 1;
}

int Link::Release()
{
    // Release ordering publishes this thread's writes to the thread that destroys the
    // link; the acquire on the last decrement sees everybody's.
    const int count = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0)
        delete this;
    return count;
}

IEndpoint* Link::GetLocalEndpoint()
{
    SetLastError(ErrorCode::Success);
    return &localEndpoint_;
}

IEndpoint* Link::GetRemoteEndpoint()
{
    SetLastError(ErrorCode::Success);
    return &remoteEndpoint_;
}

ILinkConfig* Link::GetConfig()
{
    SetLastError(ErrorCode::Success);
    return &config_;
}

void Link::Open()
{
    ScopedLock<ILink> delivery(*this);
    if (filterChain_ != nullptr)
        filterChain_->DoOnLinkOpened(this);
    else
        DeliverLinkOpened();
}

void Link::DeliverLinkOpened()
{
    ScopedLock<ILink> delivery(*this);
    // The owner hears of a link once, and never after it has heard of its close:
    // a filter that passes the event on twice, or late, changes nothing.
    if (openDelivered_ || closeNotified_)
        return;
    openDelivered_ = true;

    void* context = nullptr;
    if (FindAttribute(OpenExContextName, &context)) {
        RemoveAttribute(OpenExContextName);
        LinkRef self(this);
        if (owner_->onOpenedEx != nullptr)
            owner_->onOpenedEx(&self, owner_->onOpenedExData, context);
    } else {
        LinkRef self(this);
        if (owner_->onOpened != nullptr)
            owner_->onOpened(&self, owner_->onOpenedData);
    }
}

} // namespace Halvrin::Network::Impl::TCP
