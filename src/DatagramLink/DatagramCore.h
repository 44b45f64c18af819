// The socket and state of a datagram link, shared by counted reference between the
// link and every operation record in flight, so that the last record can finish after
// the link is gone.
//
// Threads: Start, Stop, Send and Recv come from application threads and from received
// callbacks on pool threads; BeginOperation and EndOperation from whoever builds and
// destroys a record; Deliver from pool threads. `lock_` serialises the start state,
// the socket, the posting and the tracker steps, so a post and a Stop exclude each
// other: every operation is posted before the socket is closed or not at all.
#pragma once

#include <atomic>
#include <memory>

#include "Async/OperationTracker.h"
#include "DatagramLink/DatagramOwner.h"
#include "DatagramLink/DeliveryGate.h"
#include "Frame/IEndpoint.h"
#include "Frame/SocketHolder.h"
#include "System/Imports.h"

namespace Halvrin::Network::Impl::DatagramLink {

class DatagramCore {
public:
    // A stopped core for `owner`, with no reference yet.
    explicit DatagramCore(DatagramOwner* owner);
    DatagramCore(const DatagramCore&) = delete;
    DatagramCore& operator=(const DatagramCore&) = delete;

    void AddRef() noexcept;
    // The reference that drops the count to 0 destroys the core.
    void Release() noexcept;

    bool Start(unsigned short port);
    // Closes the socket; every receive and send still posted completes with 0 bytes.
    // Then waits until no record of the link exists, except when called from within
    // one of the link's own received callbacks, which would wait for itself.
    bool Stop();
    bool Send(const IEndpoint* endpoint, SmartHeap::_Block* block, unsigned int size);
    bool Recv(unsigned int size);

    // Blocks until no record of the link exists; returns at once when none does. Any
    // number of times, never holding `lock_`.
    void WaitForOperations();

    // Run by each record once it is built (while Send or Recv holds `lock_`) and when
    // it is destroyed (after its completion, so after the received callback).
    void BeginOperation();
    void EndOperation() noexcept;

    // Hands a received datagram to the link through the owner, unless the link has
    // been destroyed; on a pool thread, from a receive completion.
    void Deliver(IEndpoint& sender, SmartHeap::_Block* block, unsigned int size);

    // Whether the calling thread is inside a received callback of this link.
    bool IsDeliveringOnThisThread() const noexcept;

    // Refuses Start from now on, as the first step of destroying the link: a callback
    // still running must not open a socket after the destruction has stopped the
    // link, or a receive posted on it would keep the destruction waiting.
    void RefuseStart();

    // Marks the link destroyed: Start is refused from now on and no delivery reaches
    // the link any more. True when the caller must end the link now; false when the
    // last callback still running will, through the owner's finish function.
    bool Retire();

    AsyncIOTaskHolder& IOTask() const noexcept { return *owner_->ioTask; }
    // The socket while started (INVALID_SOCKET otherwise), for tests that look at it.
    Sockets::SOCKET GetSocket();

private:
    ~DatagramCore();

    // Closes the socket under `lock_`; what Stop does before it waits, and how a
    // failed Start is undone (nothing can be in flight then).
    void Shutdown();

    DatagramOwner* const owner_;
    const std::unique_ptr<OperationTracker> tracker_;
    // The key under which the link stands in the tracker while records exist: the
    // socket value taken at Start. `keyRecorded_` says whether it stands there now,
    // and `recordedKey_` which value was added, so that the matching one is removed
    // also after a new Start took another socket.
    Sockets::SOCKET trackerKey_ = 0;
    Sockets::SOCKET recordedKey_ = 0;
    bool keyRecorded_ = false;
    std::atomic<int> refCount_ { 0 };
    std::atomic<int> inFlight_ { 0 };
    bool started_ = false;
    bool retired_ = false;
    // Stops waiting for the records of the socket they closed. Start is refused
    // meanwhile: a socket opened by a callback that runs during the wait would take
    // receives of its own, which the waiting Stop would wait for too, possibly for
    // ever. Guarded by `lock_`.
    int stopsWaiting_ = 0;
    Threading::CriticalSection lock_ { 4000 };
    SocketHolder socket_;
    DeliveryGate gate_;
};

} // namespace Halvrin::Network::Impl::DatagramLink
