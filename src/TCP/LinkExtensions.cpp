// The link extension of Network/LinkExtensions.h: the send queue's count and the
// close that waits for the queue to empty, on the link and as exports.
#include "Network/LinkExtensions.h"

#include "Async/ScopedLock.h"
#include "Frame/LastError.h"
#include "TCP/Link.h"
#include "TCP/LinkHandle.h"

namespace Halvrin::Network::Impl::TCP {

unsigned long long Link::GetQueuedBytes()
{
    {
        ScopedLock guard(operationLock_);
        if (closing_) {
            SetLastError(ErrorCode::NotStarted);
            return 0;
        }
    }
    SetLastError(ErrorCode::Success);
    return sendQueue_.Bytes();
}

bool Link::CloseWhenSent()
{
    bool closeNow = false;
    {
        // sendLock first, as everywhere: the queue cannot change while the decision
        // is made, and a send that took sendLock before this is written first.
        ScopedLock sending(sendLock_);
        {
            ScopedLock guard(operationLock_);
            if (closing_ || closeWhenSent_) {
                SetLastError(ErrorCode::NotStarted);
                return false;
            }
        }
        closeWhenSent_ = true;
        closeWhenSentCalled_ = true;
        // A queue that is not empty on an open link has its front posted, so the
        // completion that takes the last byte will come and close the link. Sends
        // set aside for a pool thread are queued first, and that thread closes the
        // link when nothing of them is left in the queue.
        closeNow = sendQueue_.Empty() && !HasSendsLater();
    }
    // Outside sendLock, as every Close of the send path. A Close that got in first
    // has closed the link already, which is what was asked for.
    if (closeNow)
        Close();
    SetLastError(ErrorCode::Success);
    return true;
}

} // namespace Halvrin::Network::Impl::TCP

namespace Halvrin::Network::Link {
namespace {

// The link behind a handle, when it is a TCP link of this library; every handle the
// library hands out is one.
Impl::TCP::Link* TcpLinkOf(_Handle* link) noexcept
{
    return dynamic_cast<Impl::TCP::Link*>(Impl::TCP::FromHandle(link));
}

} // namespace

unsigned long long GetQueuedBytes(_Handle* link)
{
    if (link == nullptr) {
        Impl::SetLastError(ErrorCode::InvalidHandle);
        return 0;
    }
    Impl::TCP::Link* tcpLink = TcpLinkOf(link);
    if (tcpLink == nullptr) {
        Impl::SetLastError(ErrorCode::NotSupported);
        return 0;
    }
    return tcpLink->GetQueuedBytes();
}

bool CloseWhenSent(_Handle* link)
{
    if (link == nullptr) {
        Impl::SetLastError(ErrorCode::InvalidHandle);
        return false;
    }
    Impl::TCP::Link* tcpLink = TcpLinkOf(link);
    if (tcpLink == nullptr) {
        Impl::SetLastError(ErrorCode::NotSupported);
        return false;
    }
    return tcpLink->CloseWhenSent();
}

} // namespace Halvrin::Network::Link
