#include "TCP/LinkSendSide.h"

#include "Async/ScopedLock.h"

namespace Halvrin::Network::Impl::TCP {

LinkSendSide::Step LinkSendSide::EndSending(End end, bool refuse)
{
    if (!Ended() || (refuse && !Refused())) {
        // Under the hand-over lock, which orders the end against sends being handed over.
        ScopedLock handingOver(handOverLock_);
        if (refuse)
            refused_.store(true, std::memory_order_release);
        ended_.store(true, std::memory_order_release);
    }
    if (end > end_)
        end_ = end;
    return StepIfWritten();
}

LinkSendSide::Step LinkSendSide::StepIfWritten() noexcept
{
    // Sends handed over before the end still have to pass the filters; the run that
    // passes them asks again afterwards.
    if (!Ended() || !queue_.Empty() || AnyHandedOver())
        return Step::None;
    if (end_ == End::Close)
        return Step::Close;
    if (end_ == End::Shutdown && !shutDown_) {
        shutDown_ = true;
        return Step::ShutDown;
    }
    return Step::None;
}

bool LinkSendSide::Defer(SendEntry* entry) noexcept
{
    ScopedLock handingOver(handOverLock_);
    if (Ended())
        return false;
    handedOverQueue_.PushBack(entry);
    handedOver_.fetch_add(1);
    return true;
}

SendEntry* LinkSendSide::TakeHandedOver() noexcept
{
    ScopedLock handingOver(handOverLock_);
    SendEntry* entry = handedOverQueue_.PopFront();
    if (entry != nullptr)
        handedOver_.fetch_sub(1);
    return entry;
}

void LinkSendSide::ClearHandedOver() noexcept
{
    ScopedLock handingOver(handOverLock_);
    handedOverQueue_.Clear();
    handedOver_.store(0);
}

} // namespace Halvrin::Network::Impl::TCP
