// The send side of a TCP link: the queue of data waiting to be written and its lock
// (the link's sendLock), the sends handed over between threads for a filtered link,
// and the end of sending (CloseWhenSent, ShutdownSend, the peer's end of stream).
//
// It holds the state and keeps its rules; the link does the posting and closing,
// which need the socket and the link's other locks. Lock order: the link's linkLock,
// then this lock, then the link's operationLock; the hand-over lock is taken last and
// nothing is taken under it.
#pragma once

#include <atomic>

#include "System/Imports.h"
#include "TCP/SendQueue.h"

namespace Halvrin::Network::Impl::TCP {

class LinkSendSide {
public:
    // What follows the last queued byte once sending has ended.
    enum class End : unsigned char { Open, Shutdown, Close };
    // What the link has to do now.
    enum class Step : unsigned char { None, ShutDown, Close };

    LinkSendSide() = default;
    LinkSendSide(const LinkSendSide&) = delete;
    LinkSendSide& operator=(const LinkSendSide&) = delete;

    // The link's sendLock, for ScopedLock.
    Threading::CriticalSection& Lock() noexcept { return lock_; }

    // The queue; only under Lock. QueuedBytes reads its count from any thread.
    SendQueue& Queue() noexcept { return queue_; }
    unsigned long long QueuedBytes() const noexcept { return queue_.Bytes(); }

    // Whether sending has ended (nothing more is queued), and whether the program
    // ended it (later Sends are refused rather than dropped). Read from any thread.
    bool Ended() const noexcept { return ended_.load(std::memory_order_acquire); }
    bool Refused() const noexcept { return refused_.load(std::memory_order_acquire); }
    // Under Lock: how sending ends, once it has.
    End HowItEnds() const noexcept { return end_; }

    // Under Lock: whether a send may be queued now. After the end only what was handed
    // over before it, while it passes the filters.
    bool Admits() const noexcept { return !Ended() || admitHandedOver_; }

    // Under Lock: ends sending (`refuse`: the program asks) or makes a later end
    // stronger (a close outranks a shutdown). The step due now, when everything is
    // written already.
    Step EndSending(End end, bool refuse);
    // Under Lock: the step due once the queue and what was handed over before the end
    // have been written; the shutdown is due once only.
    Step StepIfWritten() noexcept;

    // Sends handed over to the holder of the link's linkLock, oldest first. Defer
    // takes the entry unless sending has ended (false: the caller keeps it); the end
    // is ordered against it, so a send handed over before it is written first.
    bool Defer(SendEntry* entry) noexcept;
    SendEntry* TakeHandedOver() noexcept;
    bool AnyHandedOver() const noexcept { return handedOver_.load() != 0; }
    void ClearHandedOver() noexcept;

    // While a send handed over before the end passes the filters (under Lock): what
    // they pass on is still queued. Nested runs put the previous state back.
    class AdmittingHandedOver {
    public:
        explicit AdmittingHandedOver(LinkSendSide& side) noexcept
            : side_(side)
            , before_(side.admitHandedOver_)
        {
            side_.admitHandedOver_ = true;
        }
        ~AdmittingHandedOver() { side_.admitHandedOver_ = before_; }
        AdmittingHandedOver(const AdmittingHandedOver&) = delete;
        AdmittingHandedOver& operator=(const AdmittingHandedOver&) = delete;

    private:
        LinkSendSide& side_;
        const bool before_;
    };

private:
    Threading::CriticalSection lock_ { 4000 };
    SendQueue queue_; // guarded by lock_

    // Set once, under lock_ and handOverLock_.
    std::atomic<bool> ended_ { false };
    std::atomic<bool> refused_ { false };
    // Guarded by lock_.
    End end_ = End::Open;
    bool shutDown_ = false;
    bool admitHandedOver_ = false;

    Threading::CriticalSection handOverLock_ { 4000 };
    SendQueue handedOverQueue_; // guarded by handOverLock_
    // Read without the lock, to see that there are some.
    std::atomic<int> handedOver_ { 0 };
};

} // namespace Halvrin::Network::Impl::TCP
