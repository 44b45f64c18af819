// One connected TCP socket as a link: its lifetime and closing (Link.cpp,
// LinkClose.cpp), its send path (LinkSend.cpp, LinkDeferredSend.cpp, LinkSendEnd.cpp,
// over the state of LinkSendSide), its ordered receive path (LinkRecv.cpp, over the
// state and read stream of LinkReceiveSide) and its attributes and user data
// (LinkAttributes.cpp).
//
// A link is built and opened on a pool thread by AsyncResultConnect, lives by its
// references (the owner's registry holds one from the opened hook to the closed hook,
// every record in flight holds one) and is destroyed by the Release that gives back
// the last one, on whichever thread that is.
//
// Locks, outer before inner: linkLock -> sendLock -> operationLock, and linkLock ->
// attributeLock, the owner's registry lock, the tracker's lock. A path that needs two
// of them takes the outer one first: a filtered Send takes linkLock before sendLock,
// and LockReadStream takes linkLock, so an application that holds the read stream and
// sends on a filtered link cannot meet a delivery in the opposite order. Close takes
// operationLock alone (CloseBecause; and under it, when there is no memory for the
// closed notification's record, the lock of the owner's close relay, under which
// nothing is taken), so the link's own closes may be made under any of these and
// under an owner's registry lock; the program's Close on a filtered link
// takes linkLock first, as a filtered Send does, to tell the filters.
//
// Two links: a thread that holds one link's linkLock (a callback, a hook, a held read
// stream) and sends on another filtered link does not wait for that link's linkLock,
// since the thread holding it may be sending back the other way. It hands the send
// to whoever holds the lock, who passes it through the filters before letting go
// (LinkDeferredSend.cpp); the send side's hand-over lock, which guards them, is taken last
// and nothing is taken under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "Async/OperationTracker.h"
#include "Frame/Endpoint.h"
#include "Frame/LinkConfig.h"
#include "Frame/SocketHolder.h"
#include "Network/LinkExtensions.h"
#include "System/MPHeapAllocator.h"
#include "System/SmallObject.h"
#include "TCP/ILink.h"
#include "TCP/LinkOwner.h"
#include "TCP/LinkReceiveSide.h"
#include "TCP/LinkRef.h"
#include "TCP/LinkSendSide.h"

namespace Halvrin::Network::Impl::TCP {

class AsyncResultRecv;
class AsyncResultSend;

// How many holds of a link's linkLock (of any link) the calling thread has now.
inline int& LinkLocksHeldByThisThread() noexcept
{
    thread_local int held = 0;
    return held;
}

class Link final : public ILink {
public:
    // The attribute under which a ConnectEx context travels from building to the
    // owner's opened hook; filters see it while the opened event passes them.
    static constexpr const char* OpenExContextName = "__Internal_TCP_Link_OpenEx_Context__";

    // Builds the link on a connected socket and binds the socket to the owner's pool.
    // The link owns the socket from the first instruction on: when the constructor
    // throws (a null owner or tracker, no memory for the read stream, a refused bind)
    // the socket has been closed. The key stays in the tracker; whoever built the link
    // takes it out (AsyncResultConnect does).
    Link(Sockets::SOCKET socket, LinkOwner* owner, OperationTracker* tracker);

    // Allocates and builds a link. Also when the allocation itself fails, the socket
    // is closed before the exception leaves.
    static Link* Create(Sockets::SOCKET socket, LinkOwner* owner, OperationTracker* tracker);

    // Links live on the small-object heap, whose empty slabs go back to the system, so
    // that many links closed leave no memory behind in the C runtime's free lists.
    static void* operator new(std::size_t size) { return TL::AllocateSmall(size); }
    static void operator delete(void* memory) noexcept { MPHeap::Free(nullptr, memory); }

    ~Link() override;

    void Lock() override;
    void Unlock() override;
    int AddRef() override;
    int Release() override;
    bool Close() override;
    IEndpoint* GetLocalEndpoint() override;
    IEndpoint* GetRemoteEndpoint() override;

    bool Send(SmartHeap::_Block* block, unsigned int size) override;
    bool Send(SmartHeap::_Block* block) override;
    bool Send(const void* data, unsigned int size) override;

    bool Recv(unsigned int size) override;

    bool SetData(void* data, const ReleaseFunction& release, void* userData) override;
    bool SetData(void* data) override;
    void* GetData() override;
    bool AddAttribute(const char* name, void* value, const ReleaseFunction& release, void* userData) override;
    bool AddAttribute(const char* name, void* value) override;
    bool RemoveAttribute(const char* name) override;
    bool FindAttribute(const char* name, void** value) override;

    ReadStreamRecord* LockReadStream() override;
    bool UnlockReadStream() override;

    void DeliverLinkOpened() override;
    void DeliverLinkClosed() override;
    void DeliverSend(SmartHeap::_Block* block, unsigned int size) override;
    void DeliverReceived(SmartHeap::_Block* block, unsigned int size) override;

    ILinkConfig* GetConfig() override;
    Link* AsTcpLink() noexcept override { return this; }

    // The opened event, on the pool thread that builds the link: through the owner's
    // filter chain, or straight to DeliverLinkOpened.
    void Open();

    // The completions of the link's records, on pool threads (see the records).
    // `failed`: the receive failed or was cancelled (a reset, the link's own close, a
    // zero-length receive), as opposed to moving bytes or meeting the peer's clean end.
    // `held`: a reference to the link that the caller holds until this returns, which
    // the program's received hook is given instead of one of its own; or null.
    void CompleteRecv(
        SmartHeap::_Block* block, std::uint64_t sequence, unsigned int bytes, bool failed, LinkRef* held = nullptr);
    // The block of a receive posted without one, once its socket has data: the kept
    // block when it is large enough, else a new one; null without memory.
    SmartHeap::_Block* BlockForReceive(unsigned int size) { return receive_.BlockFor(size); }
    // A completed receive record given back (AsyncResultRecv::Dispose): kept for a
    // later receive, in place of one kept before, which is destroyed.
    void KeepRecvRecord(AsyncResultRecv* record) noexcept;
    void CompleteSend(unsigned int bytes);
    // A completed send record given back (AsyncResultSend::Dispose): kept for the next
    // send, in place of one kept before, which is destroyed.
    void KeepSendRecord(AsyncResultSend* record) noexcept;
    void NotifyClosed();

    // The extension of Network/LinkExtensions.h. GetQueuedBytes reads the send
    // queue's count without sendLock; CloseWhenSent and ShutdownSend take sendLock and
    // then operationLock, and close (or shut the sending side down) once the queue is
    // empty. KeepOpenAfterPeerEnds and HasPeerEnded read and set flags.
    unsigned long long GetQueuedBytes();
    bool CloseWhenSent();
    bool ShutdownSend();
    bool KeepOpenAfterPeerEnds(bool keepOpen);
    bool HasPeerEnded();
    unsigned int GetCloseReason();

    // For tests and the owner's diagnostics: the references held right now.
    int GetRefCount() const noexcept { return refCount_.load(std::memory_order_acquire); }

private:
    struct AttributeEntry {
        void* value;
        ReleaseFunction release;
        void* userData;
    };
    using Attributes = std::map<MPHeapString, AttributeEntry, std::less<>,
        MPHeapAllocator<std::pair<const MPHeapString, AttributeEntry>>>;
    // The attribute of that name, with attributeLock held; none when the link has no
    // attributes at all.
    std::optional<Attributes::iterator> FindEntry(const char* name);

    // Receive path (LinkRecv.cpp), with linkLock held. HandOnReceive hands one
    // completion on in sequence: data to the filters or the read stream, the peer's
    // end to EndOfStream, a failed receive to Close. EndOfStream comes after every
    // byte before it (from the socket, or a filter's empty received event): receiving
    // ends, and sending ends once the queue is written, unless the program opted in to
    // stay open, when it is told through the owner's received hook. DeliverToReadStream
    // appends and tells the owner; `ownBlock`: the block of the link's own receive,
    // kept for the next one. `held`: as for CompleteRecv.
    void HandOnReceive(const LinkReceiveSide::Completion& completion, LinkRef* held);
    void EndOfStream();
    void DeliverToReadStream(SmartHeap::_Block* block, unsigned int size, bool ownBlock, LinkRef* held);
    // One more reference, unless the count has reached 0 (the link is being destroyed).
    bool TakeReferenceUnlessDestroyed() noexcept;

    // Send path (LinkSend.cpp). SendTaking passes a use of a block that the link owns
    // through the filters or to DeliverSend, and stores Success; once sending has
    // ended it frees the block instead (and refuses with NotStarted when the program
    // ended it). QueueSend is DeliverSend with that answer: false when the block was
    // dropped because sending had ended. PostFront posts the tail of the queue's
    // front entry, with sendLock held; false when it could not be posted (the link is
    // closing, or the socket call failed), with `closeLater` set when the link must be
    // closed once sendLock is released.
    bool SendTaking(SmartHeap::_Block* block, unsigned int size);
    bool QueueSend(SmartHeap::_Block* block, unsigned int size);
    bool PostFront(bool& closeLater);
    void DropFront() noexcept;
    // SendData is the unfiltered Send of the caller's memory: what the socket does
    // not take at once is copied into a block and queued. QueueRest, with sendLock
    // held, queues bytes [offset, size) of a block whose use the link has taken and
    // posts them when the queue was idle; without memory for the entry it throws
    // std::bad_alloc when nothing of the send was written yet, and otherwise
    // (`frontWritten`) sets `broken`: the rest is lost, the caller closes the link.
    bool SendData(const void* data, unsigned int size);
    void QueueRest(SmartHeap::_Block* block, unsigned int offset, unsigned int size, bool wasIdle, bool frontWritten,
        bool& closeLater, bool& broken);
    // With sendLock held and nothing queued: writes what the socket's buffer takes of
    // the data at once, without an overlapped send, and returns how many bytes went
    // (0 when the socket blocks, sending has ended, the link is closing or the buffer
    // is full).
    unsigned int WriteNow(const void* data, unsigned int size);
    // A send-queue entry for `block`, in the memory of the last entry written when
    // there is one. Throws as `new SendEntry` does; the block is then still the caller's.
    SendEntry* NewSendEntry(SmartHeap::_Block* block, unsigned int size);

    // Sends handed over to the holder of linkLock (LinkDeferredSend.cpp). DeferSend
    // takes the block's use and stores the answer for the caller; RunDeferredSends
    // passes what was handed over through the filters, with linkLock held and as the
    // first thing a filtered send does, so the sends of one thread keep their order;
    // RunDeferredSendsIfFree does that when linkLock is free, for a send handed over
    // just as the holder let go.
    bool DeferSend(SmartHeap::_Block* block, unsigned int size);
    void RunDeferredSends() noexcept;
    void RunDeferredSendsIfFree() noexcept;
    bool TryLock() noexcept;

    // Ending sending (LinkSendEnd.cpp), with sendLock held. EndSending ends it (or
    // makes the end stronger) and StepIfWritten takes the step due once everything is
    // written; both shut the socket's sending side down themselves and return true
    // when the link must be closed (the caller closes after releasing sendLock).
    // RefuseEndedSend answers a Send that found sending ended and stores the code.
    bool EndSending(LinkSendSide::End end, bool refuse);
    // CloseWhenSent (`close`) and ShutdownSend: the program ends sending.
    bool EndSendingWhenWritten(bool close);
    bool StepIfWritten();
    bool TakeStep(LinkSendSide::Step step) noexcept;
    bool RefuseEndedSend() noexcept;
    void ShutDownSendingSide() noexcept;

    // Closing. CloseBecause is Close with the reason to record (the first counts);
    // Close itself is the program's. CloseSocket closes the socket under
    // operationLock, which cancels what is pending on it.
    bool CloseBecause(unsigned int reason);
    // The program's Close on a filtered link first passes the closing event through
    // the chain, with linkLock held, so that a filter can queue its closing message
    // while the socket still writes. Not for the closes the link makes itself.
    void AnnounceClose() noexcept;
    // Posts the queue behind the send in flight, the closing event's sends last
    // (LinkClose.cpp).
    void PostFarewells() noexcept;
    void CloseSocket() noexcept;
    void RemoveTrackerKey() noexcept;
    void RunReleaseFunctions();

    // The link's socket, first so that it is taken over before anything else can throw.
    SocketHolder socket_;
    LinkOwner* const owner_;
    OperationTracker* const tracker_;
    // Copies of the owner's chain and task: read on paths that a closed link may
    // still take after its owner has gone.
    IFilterChain* const filterChain_;
    AsyncIOTaskHolder* const ioTask_;
    const Sockets::SOCKET trackerKey_;
    LinkConfig config_;

    // The fields up to the locks are ordered by size, so that they pack without holes:
    // every idle link carries them.
    std::atomic<int> refCount_ { 0 };

    // Written under operationLock, which orders posts against the close; also read
    // without it where a glance suffices (the bytes still queued). The reason is read
    // from any thread.
    std::atomic<unsigned int> closeReason_ { Network::Link::CloseReason::Open };
    std::atomic<bool> closing_ { false };

    // Set once, by whichever of the closed event and destruction takes the key out.
    std::atomic<bool> trackerKeyRemoved_ { false };

    // Guarded by linkLock.
    bool openDelivered_ = false;
    bool closeNotified_ = false;
    // How deep the holder of linkLock holds it; the outermost Unlock runs the sends
    // handed over meanwhile.
    int lockDepth_ = 0;

    Threading::CriticalSection linkLock_ { 4000 };
    Threading::CriticalSection operationLock_ { 4000 };
    Threading::CriticalSection attributeLock_ { 4000 };

    Endpoint localEndpoint_;
    Endpoint remoteEndpoint_;

    LinkSendSide send_; // its lock is the link's sendLock
    // The record of the last completed send, for the next post; taken and given back
    // from any thread, destroyed with the link.
    std::atomic<AsyncResultSend*> keptSendRecord_ { nullptr };
    // The memory of the last entry written off the send queue (its block given back),
    // for the next entry; taken outside sendLock, so atomic.
    std::atomic<void*> keptSendEntry_ { nullptr };
    LinkReceiveSide receive_;
    // The record of the last completed receive, for a later post. Given back on pool
    // threads, taken under operationLock, destroyed with the link. A program that posts
    // its next receive from the received callback does so before the record of that
    // completion is given back, so a link that receives steadily alternates between
    // two records.
    std::atomic<AsyncResultRecv*> keptRecvRecord_ { nullptr };

    // The attributes, in a map of their own that the first AddAttribute creates: most
    // links never have one, and an empty map in every link would cost more than the
    // pointer. Guarded by attributeLock.
    struct AttributeMap : TL::SmallObject<AttributeMap> {
        Attributes entries;
    };
    std::unique_ptr<AttributeMap> attributes_;
    void* data_ = nullptr;
    ReleaseFunction dataRelease_ = nullptr;
    void* dataReleaseUserData_ = nullptr;

    // The next link waiting for the owner's close relay, while this one waits there
    // too (CloseRelay.h); guarded by the relay's lock.
    friend class CloseRelay;
    Link* nextAwaitingClose_ = nullptr;
};

} // namespace Halvrin::Network::Impl::TCP
