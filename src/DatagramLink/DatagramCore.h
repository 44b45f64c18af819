// The sockets and state of a datagram link, shared by counted reference between the
// link and every operation record in flight, so that the last record can finish after
// the link is gone.
//
// A link has one socket, or with SetSocketGroup a group of sockets on its one port,
// each bound to a pool worker of its own (see GroupSocket.h). A receive made in a
// received callback stays on the socket that delivered unless another socket has
// none, and any other receive goes to the socket with the fewest receives pending; a
// send leaves from the socket that delivered when it is made in a received callback,
// else from the socket whose worker calls, else from each in turn.
//
// Threads: Start, Stop, Send and Recv come from application threads and from received
// callbacks on pool threads; BeginRecord and EndRecord from whoever builds and
// destroys a record; Deliver from pool threads. `lock_` serialises Start, Stop and
// the start state. Posts take no lock of the link: each passes the gate of its socket,
// which Stop closes and drains before it closes the socket, so a post and a Stop still
// exclude each other: every operation is posted before the socket is closed or not at
// all. `trackLock_` serialises the tracker steps.
#pragma once

#include <atomic>
#include <memory>

#include "Async/OperationTracker.h"
#include "DatagramLink/DatagramOwner.h"
#include "DatagramLink/DeliveryGate.h"
#include "DatagramLink/GroupSocket.h"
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

    // The most sockets a group may have.
    static constexpr unsigned int MostGroupSockets = 64;

    // How many sockets the next Start opens: 1, `sockets`, or with 0 one per pool
    // thread (at most MostGroupSockets either way; 1 on a platform without port
    // sharing). InvalidArgument above MostGroupSockets, AlreadyStarted while started.
    bool SetSocketGroup(unsigned int sockets);

    // The receive and send buffer sizes every socket of the next starts asks for (0:
    // the system's default). InvalidArgument above MostBufferBytes, AlreadyStarted
    // while started.
    bool SetSocketBuffers(unsigned int receiveBytes, unsigned int sendBytes);
    // The largest buffer size the systems' int-valued options take.
    static constexpr unsigned int MostBufferBytes = 0x7FFFFFFFu;

    // Opens the socket, with the buffer sizes asked for: with port 0 unbound until
    // its first send, with another port bound to it with address reuse. A group is always bound at once, every socket
    // with address and port reuse, to the port given or to the one the system gave its
    // first socket.
    bool Start(unsigned short port);
    // Opens the socket bound at once to a port the system picks, without reuse (a
    // group: as Start with port 0).
    bool StartOnAnyPort();
    // The local port of the socket; 0 with NotStarted when stopped, with NotFound
    // when the socket has none yet.
    unsigned short GetLocalPort();
    // Closes the sockets; every receive and send still posted completes with 0 bytes.
    // Then waits until no record of the link exists, except when called from within
    // one of the link's own received callbacks, which would wait for itself.
    bool Stop();
    bool Send(const IEndpoint* endpoint, SmartHeap::_Block* block, unsigned int size);
    bool Recv(unsigned int size);

    // Blocks until no record of the link exists; returns at once when none does. Any
    // number of times, never holding `lock_`.
    void WaitForOperations();

    // Run by each record of group socket `member` once it is built (while Send or
    // Recv is inside the socket's gate) and when it is destroyed or kept (after its
    // completion, so after the received callback). The first record of a socket
    // counts the socket into the records in flight (BeginOperation) and takes a core
    // reference for it; the last one gives both back, the reference last, so EndRecord
    // may destroy the core. BeginRecord throws, with nothing counted, when the link
    // cannot be recorded in the tracker.
    void BeginRecord(unsigned int member);
    void EndRecord(unsigned int member) noexcept;

    // Hands a received datagram of group socket `member` to the link through the
    // owner, unless the link has been destroyed; on a pool thread, from a receive
    // completion of start `generation`. True when a Recv of the callback took over the
    // receive's place in the socket's count of receives pending; otherwise the
    // receive counts itself off with ReceiveEnded.
    bool Deliver(
        IEndpoint& sender, SmartHeap::_Block* block, unsigned int size, unsigned int member, std::uint32_t generation);
    void ReceiveEnded(unsigned int member, std::uint32_t generation) noexcept;
    // Keeps `block`, a receive block of group socket `member` of start `generation`, for
    // that socket's next receive, or frees it when the socket is stopped or has one.
    void KeepSpare(unsigned int member, std::uint32_t generation, SmartHeap::_Block* block) noexcept;
    // Keeps `record`, a finished record of group socket `member` of start
    // `generation`, for that socket's next receive or send, in place of one kept
    // before; destroys it when the socket is stopped or belongs to a later start.
    void KeepRecvRecord(unsigned int member, std::uint32_t generation, AsyncResultRecv* record) noexcept;
    void KeepSendRecord(unsigned int member, std::uint32_t generation, AsyncResultSend* record) noexcept;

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
    // Counts one ended delivery gate off (see Retire); true for the one caller that
    // ends the last, which then ends the link.
    bool DeliveryGateEnded() noexcept;

    AsyncIOTaskHolder& IOTask() const noexcept { return *owner_->ioTask; }
    // The (first) socket while started (INVALID_SOCKET otherwise), for tests that look
    // at it.
    Sockets::SOCKET GetSocket();
    // Socket `index` of the group while started (INVALID_SOCKET otherwise), for tests.
    Sockets::SOCKET GetSocket(unsigned int index);
    // For tests: the number of sockets open, and the receives pending on each.
    unsigned int SocketCount() const noexcept { return count_.load(std::memory_order_acquire); }
    unsigned int PendingReceives(unsigned int member) const noexcept { return members_[member].Pending(); }

    // The steps of a Start, four for each socket of it, in this order.
    enum class StartStep { Create, Options, Bind, PoolBind };
    // For tests: makes step `step` (1 is the first socket's Create, 5 the second's, and
    // so on; 0 none) of each later Start fail as its system call would.
    void FailStartStepForTesting(unsigned int step) noexcept { failingStep_ = step; }

private:
    // The count of sockets with records, and the link's place in the tracker while
    // it is not 0.
    void BeginOperation();
    void EndOperation() noexcept;

    // How Open binds the new socket.
    enum class Binding {
        Unbound, // the system binds it at the first send
        Fixed, // to 0.0.0.0 and the given port, with address reuse
        AnyPort, // to 0.0.0.0 and a port the system picks, at once
    };

    ~DatagramCore();

    // What Start and StartOnAnyPort share: the checks, the sockets, their binding and
    // their attachment to the pool.
    bool Open(Binding binding, unsigned short port);
    // Opens group socket `index` of `count`, bound as `binding` says; false with the
    // code stored. `port` is the port to bind, and after the first socket of a group
    // started on port 0, the one that socket got.
    bool OpenSocket(unsigned int index, unsigned int count, Binding binding, unsigned short& port);
    // Whether the test asks the step to fail.
    bool Failing(unsigned int index, StartStep step) const noexcept;
    // The number of sockets the next Start opens.
    unsigned int SocketsToOpen() const;

    // Closes the gates, then the sockets, with `lock_` held; what Stop does before it
    // waits, and how a failed Start is undone (nothing can be in flight then).
    void Shutdown();

    // The socket a send of the calling thread leaves from, and the one a receive goes
    // to; null while stopped. `takesOver` tells whether the receive takes the place
    // of the receive whose callback is calling.
    GroupSocket* SendingSocket(unsigned int count) noexcept;
    unsigned int ReceivingSocket(unsigned int count, bool& takesOver) const noexcept;

    DatagramOwner* const owner_;
    const std::unique_ptr<OperationTracker> tracker_;
    // The key under which the link stands in the tracker while records exist: the
    // first socket's value taken at Start. `keyRecorded_` says whether it stands there now,
    // and `recordedKey_` which value was added, so that the matching one is removed
    // also after a new Start took another socket.
    Sockets::SOCKET trackerKey_ = 0;
    Sockets::SOCKET recordedKey_ = 0;
    bool keyRecorded_ = false;
    std::atomic<int> refCount_ { 0 };
    std::atomic<int> inFlight_ { 0 }; // the sockets with records
    bool started_ = false;
    bool retired_ = false;
    // Stops waiting for the records of the socket they closed. Start is refused
    // meanwhile: a socket opened by a callback that runs during the wait would take
    // receives of its own, which the waiting Stop would wait for too, possibly for
    // ever. Guarded by `lock_`.
    int stopsWaiting_ = 0;
    Threading::CriticalSection lock_ { 4000 };
    Threading::CriticalSection trackLock_ { 4000 };
    // The sockets of the group, MostGroupSockets of them for the core's whole life so
    // that records of an earlier start always find theirs; the first `count_` are open
    // while started. `opened_` counts those open, guarded by `lock_`.
    const std::unique_ptr<GroupSocket[]> members_;
    std::atomic<unsigned int> count_ { 0 };
    unsigned int opened_ = 0;
    unsigned int groupRequest_ = 1; // guarded by `lock_`
    // The buffer sizes each socket asks for at Start, 0 for the default; guarded by `lock_`.
    unsigned int receiveBufferBytes_ = 0;
    unsigned int sendBufferBytes_ = 0;
    std::uint32_t generation_ = 0; // the current start's number, guarded by `lock_`
    // Written by sends made outside the callbacks; apart from what every post reads.
    alignas(64) std::atomic<unsigned int> nextSender_ { 0 };
    unsigned int failingStep_ = 0;
    // The socket gates of deliveries (GroupSocket::deliveries) not yet ended, and one
    // more for Retire itself.
    std::atomic<unsigned int> gatesOpen_ { MostGroupSockets + 1 };
};

} // namespace Halvrin::Network::Impl::DatagramLink
