// The link extension of Network/LinkExtensions.h: the send queue's count, the close
// and the half-close that wait for the queue to empty, and the peer's end kept open,
// on the link and as exports.
#include "Network/LinkExtensions.h"

#include "Async/ScopedLock.h"
#include "Frame/LastError.h"
#include "TCP/Link.h"
#include "TCP/LinkHandle.h"

namespace Halvrin::Network::Impl::TCP {

unsigned long long Link::GetQueuedBytes()
{
    // A look at two counters, asked after every message by a program that paces its
    // sends: no lock. A close that starts right after the look is no different from one
    // that starts right after a locked look.
    if (closing_.load(std::memory_order_acquire)) {
        SetLastError(ErrorCode::NotStarted);
        return 0;
    }
    SetLastError(ErrorCode::Success);
    return send_.QueuedBytes();
}

bool Link::CloseWhenSent()
{
    return EndSendingWhenWritten(true);
}

bool Link::ShutdownSend()
{
    return EndSendingWhenWritten(false);
}

bool Link::EndSendingWhenWritten(bool close)
{
    bool closeNow = false;
    {
        // sendLock first, as everywhere: the queue cannot change while the decision
        // is made, and a send that took sendLock before this is written first.
        ScopedLock sending(send_.Lock());
        {
            ScopedLock guard(operationLock_);
            if (closing_) {
                SetLastError(ErrorCode::NotStarted);
                return false;
            }
        }
        // A close is refused once one is due (asked for before, or by the peer's end);
        // after ShutdownSend it turns the shutdown into the full close. A shutdown is
        // refused once sending has ended in any way.
        const bool ended = send_.Ended();
        if (close ? ended && send_.HowItEnds() == LinkSendSide::End::Close : ended) {
            SetLastError(ErrorCode::NotStarted);
            return false;
        }
        // A shutdown after the peer's end (the program kept the link open for it) ends
        // the last of both directions: the link closes once the queue is written.
        const bool last = close || receive_.PeerEnded();
        closeNow = EndSending(last ? LinkSendSide::End::Close : LinkSendSide::End::Shutdown, true);
    }
    // Outside sendLock, as every Close of the send path. A Close that got in first
    // has closed the link already, which is what was asked for.
    if (closeNow)
        CloseBecause(Network::Link::CloseReason::Completed);
    SetLastError(ErrorCode::Success);
    return true;
}

bool Link::KeepOpenAfterPeerEnds(bool keepOpen)
{
    {
        ScopedLock guard(operationLock_);
        if (closing_) {
            SetLastError(ErrorCode::NotStarted);
            return false;
        }
        receive_.SetKeepOpenAfterPeerEnds(keepOpen);
    }
    SetLastError(ErrorCode::Success);
    return true;
}

unsigned int Link::GetCloseReason()
{
    SetLastError(ErrorCode::Success);
    return closeReason_.load(std::memory_order_acquire);
}

bool Link::HasPeerEnded()
{
    SetLastError(ErrorCode::Success);
    return receive_.PeerEnded();
}

} // namespace Halvrin::Network::Impl::TCP

namespace Halvrin::Network::Link {
namespace {

// The link behind a handle, when it is a TCP link of this library; every handle the
// library hands out is one.
Impl::TCP::Link* TcpLinkOf(_Handle* link) noexcept
{
    return Impl::TCP::FromHandle(link)->AsTcpLink();
}

// The TCP link behind a handle for one of the calls here, or null with the code
// stored: InvalidHandle for null, NotSupported for a link of another kind.
Impl::TCP::Link* ExtendedLink(_Handle* link) noexcept
{
    if (link == nullptr) {
        Impl::SetLastError(ErrorCode::InvalidHandle);
        return nullptr;
    }
    Impl::TCP::Link* tcpLink = TcpLinkOf(link);
    if (tcpLink == nullptr)
        Impl::SetLastError(ErrorCode::NotSupported);
    return tcpLink;
}

} // namespace

unsigned long long GetQueuedBytes(_Handle* link)
{
    Impl::TCP::Link* tcpLink = ExtendedLink(link);
    return tcpLink != nullptr ? tcpLink->GetQueuedBytes() : 0;
}

bool CloseWhenSent(_Handle* link)
{
    Impl::TCP::Link* tcpLink = ExtendedLink(link);
    return tcpLink != nullptr && tcpLink->CloseWhenSent();
}

bool ShutdownSend(_Handle* link)
{
    Impl::TCP::Link* tcpLink = ExtendedLink(link);
    return tcpLink != nullptr && tcpLink->ShutdownSend();
}

bool KeepOpenAfterPeerEnds(_Handle* link, bool keepOpen)
{
    Impl::TCP::Link* tcpLink = ExtendedLink(link);
    return tcpLink != nullptr && tcpLink->KeepOpenAfterPeerEnds(keepOpen);
}

unsigned int GetCloseReason(_Handle* link)
{
    Impl::TCP::Link* tcpLink = ExtendedLink(link);
    return tcpLink != nullptr ? tcpLink->GetCloseReason() : CloseReason::Open;
}

bool HasPeerEnded(_Handle* link)
{
    Impl::TCP::Link* tcpLink = ExtendedLink(link);
    return tcpLink != nullptr && tcpLink->HasPeerEnded();
}

} // namespace Halvrin::Network::Link
