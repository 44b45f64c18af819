// The io_uring engine's poller: one ring per worker. The pool's own descriptors, and
// each socket registered for readiness, have a multishot poll armed on the ring
// (edge-triggered, as the epoll engine's sockets are); a worker collects reports by
// reading completions off the ring's shared memory, and enters the kernel once per turn
// of its loop at most: to submit what was queued for the ring and, when it has nothing
// else to do, to wait. Registering or removing a socket on its own worker is one entry,
// as epoll_ctl is.
//
// Besides readiness, the ring carries transfers of the socket layer (SubmitTransfer):
// receives and sends that the kernel completes, the completion delivering the bytes.
// A receive that waits without a buffer of its own reads into the ring's pool of
// buffers (a provided buffer ring), which the socket layer copies out of. Since it
// takes every stream receive and send (CarriesStreamTransfers), stream sockets need
// no poll of their own: an arrival wakes only the transfer waiting for it.
//
// Only pool workers submit to a ring. A request belongs to the thread that submitted
// it: the kernel runs its wake-ups on that thread and cancels it when the thread ends,
// so a socket bound from a thread outside the pool (a connecting thread, a listening
// thread) could lose its poll with that thread. Such registrations, removals asked for
// while another thread holds the ring, and transfers posted on other threads (or on a
// stalled owner) are queued under controlLock_ and submitted by the next worker that
// collects the ring, which is woken for them. A transfer cancelled while still queued
// never reaches the kernel: its report is made up at the next collection.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <liburing.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/PollMask.h"
#include "engine/Poller.h"
#include "engine/PoolTokens.h"
#include "engine/uring/MergedReadiness.h"
#include "threading/ShortLock.h"

namespace Halvrin::System::Engine {
namespace {

constexpr unsigned int SubmissionEntries = 256;
// Large enough that a worker busy for a while between two harvests does not make the
// kernel keep completions aside (it keeps them rather than dropping them, see
// IORING_FEAT_NODROP, but at a cost).
constexpr unsigned int CompletionEntries = 8192;
// The user data of requests whose completions say nothing to the pool (removals).
constexpr std::uint64_t Unreported = ~0ull;

// The pool of buffers for receives that wait without one: a small fixed amount per
// ring, whatever the number of links, since a buffer is only taken when data is there
// and handed back as soon as its bytes are copied out.
constexpr unsigned int PooledBufferCount = 64; // a power of two
constexpr unsigned int PooledBufferSize = PooledRecvLimit;
constexpr unsigned short PooledBufferGroup = 0;

constexpr unsigned int SocketMask = POLLIN | POLLOUT | POLLRDHUP;
constexpr unsigned int WatchMask = POLLIN;

class UringPoller final : public Poller {
public:
    UringPoller(void (*wakeOwner)(void*), void* context)
        : wakeOwner_(wakeOwner)
        , context_(context)
    {
        io_uring_params params {};
        // A poll's wake-up becomes a completion on the thread that armed it. Without
        // COOP_TASKRUN the kernel interrupts that thread at once, an inter-processor
        // interrupt for every socket event while the worker runs (it halved the rate
        // of many busy links); with it, a running worker posts them at its next entry
        // into the kernel (each transfer is one) or the next timer tick, and a worker
        // asleep, in its wait or in a callback that blocks, is still woken for them,
        // so that a stalled worker's host sees its sockets' readiness.
        params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_CLAMP | IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN;
        params.cq_entries = CompletionEntries;
        int result = io_uring_queue_init_params(SubmissionEntries, &ring_, &params);
        if (result == -EINVAL) {
            // Kernels before 5.19 know no COOP_TASKRUN; they interrupt the worker.
            params = {};
            params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_CLAMP | IORING_SETUP_SUBMIT_ALL;
            params.cq_entries = CompletionEntries;
            result = io_uring_queue_init_params(SubmissionEntries, &ring_, &params);
        }
        if (result < 0)
            throw std::system_error(-result, std::generic_category(), "io_uring_setup");
        // Multishot polls and completions that are never dropped: kernels without them
        // (before 5.13) cannot run this engine.
        constexpr unsigned int needed = IORING_FEAT_NODROP | IORING_FEAT_RSRC_TAGS;
        if ((params.features & needed) != needed) {
            io_uring_queue_exit(&ring_);
            throw std::system_error(ENOSYS, std::generic_category(), "io_uring lacks multishot polls");
        }
        SetUpPooledBuffers();
    }

    ~UringPoller() override
    {
        // Polls hold the files they watch, the rings of stalled workers among them;
        // cancelled first, they let go of them now rather than when the ring's
        // teardown gets to it, and no two rings can keep each other alive.
        if (io_uring_sqe* sqe = io_uring_get_sqe(&ring_)) {
            io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY | IORING_ASYNC_CANCEL_ALL);
            io_uring_sqe_set_data64(sqe, Unreported);
            io_uring_submit(&ring_);
        }
        io_uring_queue_exit(&ring_);
        for (const Control& control : pending_) {
            if (control.kind == Control::Close)
                ::close(control.fd);
        }
        if (bufferRing_ != nullptr)
            ::munmap(bufferRing_, BufferRingBytes());
        if (pooled_ != nullptr)
            ::munmap(pooled_, PooledBytes());
    }

    bool SubmitTransfer(const TransferRequest& request, std::uint64_t& token, bool onOwner) override
    {
        if (request.kind == TransferKind::PooledRecv && bufferRing_ == nullptr)
            return false;
        if (!Tokens::MakeTransfer(request.tag, sequence_.fetch_add(1, std::memory_order_relaxed) + 1, token))
            return false;
        inFlight_.fetch_add(1, std::memory_order_relaxed);
        // The owner puts it on the ring at once, to be submitted with its next Wait
        // together with whatever else it queues until then. While a worker harvesting
        // this ring for a stalled owner holds it, it waits in the queue for that Wait.
        if (onOwner && ringLock_.try_lock()) {
            const RingHeld ring(*this);
            PrepareTransfer(request.kind, request.fd, request.buffer, request.length, token);
            return true;
        }
        {
            std::lock_guard<std::mutex> guard(controlLock_);
            pending_.push_back(
                { Control::Transfer, request.fd, token, 0, request.kind, request.buffer, request.length });
        }
        if (!onOwner)
            wakeOwner_(context_);
        return true;
    }

    void CancelTransfer(std::uint64_t token, bool onOwner) override
    {
        {
            std::lock_guard<std::mutex> guard(controlLock_);
            if (!DropQueuedTransfer(token)) {
                if (DisarmNow(token, onOwner))
                    return;
                pending_.push_back({ Control::Disarm, -1, token, 0 });
            }
        }
        wakeOwner_(context_);
    }

    bool CarriesStreamTransfers() const override { return bufferRing_ != nullptr; }

    bool CloseAfterSubmission(int fd, bool onOwner) override
    {
        {
            std::lock_guard<std::mutex> guard(controlLock_);
            if (onOwner && ringLock_.try_lock()) {
                const RingHeld ring(*this);
                if (io_uring_sq_ready(&ring_) != 0)
                    io_uring_submit(&ring_);
                return false;
            }
            pending_.push_back({ Control::Close, fd, Unreported, 0 });
        }
        wakeOwner_(context_);
        return true;
    }

    bool TransfersInFlight() const override { return inFlight_.load(std::memory_order_acquire) != 0; }

    const char* PooledBuffer(unsigned int index) const override
    {
        return pooled_ + static_cast<std::size_t>(index) * PooledBufferSize;
    }

    void RecyclePooledBuffer(unsigned int index) override
    {
        std::lock_guard guard(bufferLock_);
        io_uring_buf_ring_add(bufferRing_, pooled_ + static_cast<std::size_t>(index) * PooledBufferSize,
            PooledBufferSize, static_cast<unsigned short>(index), io_uring_buf_ring_mask(PooledBufferCount), 0);
        io_uring_buf_ring_advance(bufferRing_, 1);
    }

    // Queued for the owner's first collection: the pool is made on a thread of the
    // program, which must not own these polls.
    bool Watch(int fd, std::uint64_t token) override
    {
        std::lock_guard<std::mutex> guard(controlLock_);
        armed_[token] = fd;
        pending_.push_back({ Control::Arm, fd, token, WatchMask });
        return true;
    }

    bool Add(int fd, std::uint32_t token, bool onOwner) override
    {
        {
            std::lock_guard<std::mutex> guard(controlLock_);
            armed_[token] = fd;
            if (onOwner && ringLock_.try_lock()) {
                const RingHeld ring(*this);
                // A submission the kernel could not take now stays in the queue and
                // goes with the next one (the owner's next collection at the latest),
                // so the socket counts as registered either way.
                ArmPoll(fd, token, SocketMask);
                io_uring_submit(&ring_);
                return true;
            }
            pending_.push_back({ Control::Arm, fd, token, SocketMask });
        }
        wakeOwner_(context_);
        return true;
    }

    // The ring's poll holds the descriptor's file, so it is cancelled whether or not
    // the descriptor is about to be closed.
    void Remove(int, std::uint32_t token, bool onOwner, bool) override
    {
        {
            std::lock_guard<std::mutex> guard(controlLock_);
            armed_.erase(token);
            // Not armed yet: it never will be.
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                if (it->token == token && it->kind == Control::Arm) {
                    pending_.erase(it);
                    return;
                }
            }
            if (DisarmNow(token, onOwner))
                return;
            // The poll holds the socket's file until the removal is submitted: the
            // descriptor's number is free at once, the connection ends a moment later.
            pending_.push_back({ Control::Disarm, -1, token, 0 });
        }
        wakeOwner_(context_);
    }

    int Wait(int timeoutMs, PollEvent* events, int capacity) override
    {
        if (timeoutMs == 0) {
            if (!TryHoldToCollect())
                return 0;
        } else {
            ringLock_.lock();
        }
        const RingHeld ring(*this);
        // Whoever was turned away before came for what this collection takes now.
        if (turnedAway_.load(std::memory_order_relaxed))
            turnedAway_.store(false, std::memory_order_relaxed);
        const bool submitted = ApplyControl();
        if (io_uring_cq_ready(&ring_) == 0 && dropped_.empty()) {
            if (timeoutMs > 0 && (ring_.features & IORING_FEAT_EXT_ARG) != 0) {
                // A wait with a limit; a kernel without the extended argument would
                // need a timeout request of its own on the ring, so there every wait
                // with a limit waits for a completion instead.
                __kernel_timespec limit { timeoutMs / 1000, static_cast<long long>(timeoutMs % 1000) * 1000000 };
                io_uring_cqe* first = nullptr;
                io_uring_submit_and_wait_timeout(&ring_, &first, 1, &limit, nullptr);
            } else if (timeoutMs != 0) {
                io_uring_submit_and_wait(&ring_, 1); // an interruption only ends the wait early
            } else if (io_uring_cq_has_overflow(&ring_)) {
                io_uring_get_events(&ring_);
            } else if (!submitted && io_uring_sq_ready(&ring_) == 0) {
                return 0;
            }
        }
        if (io_uring_sq_ready(&ring_) != 0)
            io_uring_submit(&ring_);
        return Reap(events, capacity);
    }

    void Nest(Poller& guest, std::uint64_t token) override
    {
        auto& nested = static_cast<UringPoller&>(guest);
        {
            std::lock_guard<std::mutex> guard(controlLock_);
            armed_[token] = nested.ring_.ring_fd;
            pending_.push_back({ Control::Arm, nested.ring_.ring_fd, token, WatchMask });
        }
        // The guest may have registrations queued that it took no turn to submit before
        // its callback blocked: with nothing armed, its ring would never report, and the
        // host never look at it. A completion of its own makes the ring report once.
        nested.Nudge();
        wakeOwner_(context_);
    }

    void Unnest(Poller&, std::uint64_t token) override
    {
        {
            std::lock_guard<std::mutex> guard(controlLock_);
            armed_.erase(token);
            pending_.push_back({ Control::Disarm, -1, token, 0 });
        }
        wakeOwner_(context_);
    }

private:
    static constexpr std::size_t BufferRingBytes() { return PooledBufferCount * sizeof(io_uring_buf); }
    static constexpr std::size_t PooledBytes() { return std::size_t { PooledBufferCount } * PooledBufferSize; }

    // A kernel that takes no provided buffer ring leaves the ring without pooled
    // receives: those then wait for readiness.
    void SetUpPooledBuffers()
    {
        void* ringMemory
            = ::mmap(nullptr, BufferRingBytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        void* buffers = ::mmap(nullptr, PooledBytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (ringMemory == MAP_FAILED || buffers == MAP_FAILED) {
            if (ringMemory != MAP_FAILED)
                ::munmap(ringMemory, BufferRingBytes());
            if (buffers != MAP_FAILED)
                ::munmap(buffers, PooledBytes());
            return;
        }
        auto* bufferRing = static_cast<io_uring_buf_ring*>(ringMemory);
        io_uring_buf_ring_init(bufferRing);
        io_uring_buf_reg registration {};
        registration.ring_addr = reinterpret_cast<std::uintptr_t>(ringMemory);
        registration.ring_entries = PooledBufferCount;
        registration.bgid = PooledBufferGroup;
        if (io_uring_register_buf_ring(&ring_, &registration, 0) != 0) {
            ::munmap(ringMemory, BufferRingBytes());
            ::munmap(buffers, PooledBytes());
            return;
        }
        bufferRing_ = bufferRing;
        pooled_ = static_cast<char*>(buffers);
        for (unsigned int i = 0; i < PooledBufferCount; ++i)
            io_uring_buf_ring_add(bufferRing_, pooled_ + static_cast<std::size_t>(i) * PooledBufferSize,
                PooledBufferSize, static_cast<unsigned short>(i), io_uring_buf_ring_mask(PooledBufferCount),
                static_cast<int>(i));
        io_uring_buf_ring_advance(bufferRing_, PooledBufferCount);
    }

    // Makes a poll of the ring's descriptor fire. When someone holds the ring, the
    // no-op is left to them (TryHoldToCollect).
    void Nudge()
    {
        if (!TryHoldToCollect())
            return;
        const RingHeld ring(*this);
        PostNoOp();
    }

    // Posts a completion that reports nothing, submitting with it whatever waits on the
    // ring. A no-op leaves no request behind, whichever thread submits it.
    void PostNoOp() // ringLock_ held
    {
        io_uring_sqe* sqe = Entry();
        io_uring_prep_nop(sqe);
        io_uring_sqe_set_data64(sqe, Unreported);
        io_uring_submit(&ring_);
    }

    // Takes the ring for a collection that must not wait for it: a host's for a stalled
    // owner, or the monitor's nudge. While another thread holds the ring, that one is
    // left to make the ring report again when it lets go (ReleaseRing): a completion
    // that sits unreaped on a ring makes a poll of its descriptor fire only once, so a
    // host that found the ring held and went back to its wait would otherwise never be
    // told again, and a stalled owner's sockets go unserved.
    bool TryHoldToCollect()
    {
        if (ringLock_.try_lock())
            return true;
        turnedAway_.store(true, std::memory_order_relaxed);
        // Pairs with the fence in ReleaseRing: either the holder sees turnedAway_, or
        // this second try finds the ring let go.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return ringLock_.try_lock();
    }

    // Lets go of the ring. A collector turned away meanwhile gets a completion of its
    // own on the ring, so that its poll of the ring fires anew. Should another thread
    // hold the ring by then, that one does it when it lets go.
    void ReleaseRing()
    {
        ringLock_.unlock();
        for (;;) {
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (!turnedAway_.load(std::memory_order_relaxed) || !ringLock_.try_lock())
                return;
            if (turnedAway_.exchange(false, std::memory_order_relaxed))
                PostNoOp();
            ringLock_.unlock();
        }
    }

    // Holds ringLock_, taken by the caller, for a scope, and lets go through ReleaseRing.
    class RingHeld {
    public:
        explicit RingHeld(UringPoller& poller)
            : poller_(poller)
        { }
        ~RingHeld() { poller_.ReleaseRing(); }
        RingHeld(const RingHeld&) = delete;
        RingHeld& operator=(const RingHeld&) = delete;

    private:
        UringPoller& poller_;
    };

    struct Control {
        enum Kind : unsigned char { Arm, Disarm, Transfer, Close } kind;
        int fd;
        std::uint64_t token;
        unsigned int mask; // Arm
        // Transfer: the request, but for its tag, which the token holds.
        TransferKind transfer = TransferKind::Recv;
        char* buffer = nullptr;
        std::uint32_t length = 0;
    };

    // A free submission entry, making room by submitting when the queue is full.
    io_uring_sqe* Entry()
    {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        while (sqe == nullptr) {
            io_uring_submit(&ring_);
            sqe = io_uring_get_sqe(&ring_);
        }
        return sqe;
    }

    void PrepareTransfer(TransferKind kind, int fd, char* buffer, std::uint32_t length,
        std::uint64_t token) // ringLock_ held
    {
        io_uring_sqe* sqe = Entry();
        switch (kind) {
        case TransferKind::Recv:
            io_uring_prep_recv(sqe, fd, buffer, length, 0);
            break;
        case TransferKind::PooledRecv:
            io_uring_prep_recv(sqe, fd, nullptr, length < PooledBufferSize ? length : PooledBufferSize, 0);
            sqe->flags |= IOSQE_BUFFER_SELECT;
            sqe->buf_group = PooledBufferGroup;
            break;
        case TransferKind::Send:
            io_uring_prep_send(sqe, fd, buffer, length, MSG_NOSIGNAL);
            break;
        }
        io_uring_sqe_set_data64(sqe, token);
    }

    // A transfer cancelled before any worker put it on the ring: it is taken out of
    // the queue, and its report, a cancellation, comes with the next collection. Its
    // descriptor (about to be closed) is so never used. controlLock_ held.
    bool DropQueuedTransfer(std::uint64_t token)
    {
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->kind == Control::Transfer && it->token == token) {
                pending_.erase(it);
                droppedQueued_.push_back(token);
                return true;
            }
        }
        return false;
    }

    void ArmPoll(int fd, std::uint64_t token, unsigned int mask) // ringLock_ held
    {
        io_uring_sqe* sqe = Entry();
        io_uring_prep_poll_multishot(sqe, fd, mask);
        io_uring_sqe_set_data64(sqe, token);
    }

    // A cancellation, not a poll removal: a removal fails (EALREADY) while a wake-up of
    // the poll is still being turned into a completion, and the poll would then hold
    // its socket's file open, the connection up, long after the socket was closed. A
    // cancellation marks the poll and ends it in every state.
    void DisarmPoll(std::uint64_t token) // ringLock_ held
    {
        io_uring_sqe* sqe = Entry();
        io_uring_prep_cancel64(sqe, token, 0);
        io_uring_sqe_set_data64(sqe, Unreported);
    }

    // On the owner's thread, with the ring free, the removal is submitted at once
    // instead of waiting for the owner's next turn. controlLock_ held. True when done.
    bool DisarmNow(std::uint64_t token, bool onOwner)
    {
        if (!onOwner || !ringLock_.try_lock())
            return false;
        const RingHeld ring(*this);
        DisarmPoll(token);
        io_uring_submit(&ring_);
        return true;
    }

    // Submits what was queued for the ring. The descriptors of queued registrations
    // stay open while controlLock_ is held (a socket is taken off under it before its
    // descriptor closes), so they are submitted before it is let go. True when
    // something was submitted.
    bool ApplyControl() // ringLock_ held
    {
        std::lock_guard<std::mutex> guard(controlLock_);
        if (!droppedQueued_.empty()) {
            dropped_.insert(dropped_.end(), droppedQueued_.begin(), droppedQueued_.end());
            droppedQueued_.clear();
        }
        if (pending_.empty())
            return false;
        bool closing = false;
        for (const Control& control : pending_) {
            switch (control.kind) {
            case Control::Close:
                closing = true;
                break;
            case Control::Arm:
                ArmPoll(control.fd, control.token, control.mask);
                break;
            case Control::Disarm:
                DisarmPoll(control.token);
                break;
            case Control::Transfer:
                PrepareTransfer(control.transfer, control.fd, control.buffer, control.length, control.token);
                break;
            }
        }
        io_uring_submit(&ring_);
        if (closing) {
            for (const Control& control : pending_) {
                if (control.kind == Control::Close)
                    ::close(control.fd);
            }
        }
        pending_.clear();
        return true;
    }

    int Reap(PollEvent* events, int capacity) // ringLock_ held
    {
        MergedReadiness readiness(events, capacity);
        capacity = readiness.Capacity();
        int count = 0;
        while (!dropped_.empty() && count < capacity) {
            events[count++] = { dropped_.back(), static_cast<unsigned int>(-ECANCELED), 0 };
            dropped_.pop_back();
            inFlight_.fetch_sub(1, std::memory_order_release);
        }
        unsigned int seen = 0;
        bool rearm = false;
        unsigned int head = 0;
        io_uring_cqe* cqe = nullptr;
        io_uring_for_each_cqe(&ring_, head, cqe)
        {
            if (count == capacity)
                break;
            ++seen;
            const std::uint64_t token = io_uring_cqe_get_data64(cqe);
            if (token == Unreported)
                continue;
            if (Tokens::IsTransfer(token)) {
                const unsigned int pooled
                    = (cqe->flags & IORING_CQE_F_BUFFER) != 0 ? (cqe->flags >> IORING_CQE_BUFFER_SHIFT) + 1 : 0;
                const bool more = (cqe->flags & IORING_CQE_F_SOCK_NONEMPTY) != 0;
                events[count++] = { token, static_cast<unsigned int>(cqe->res), pooled, more };
                inFlight_.fetch_sub(1, std::memory_order_release);
                continue;
            }
            if ((cqe->flags & IORING_CQE_F_MORE) == 0 && cqe->res != -ECANCELED) {
                // The kernel ended the multishot poll by itself (for want of memory or
                // of room in the completion queue): armed again below if its
                // descriptor is still registered. A poll ended by its removal is not:
                // its token may be armed anew already (a stalled worker's poller
                // nested in the same host again).
                ended_.push_back(token);
                rearm = true;
            }
            if (cqe->res > 0)
                readiness.Add(token, ReadinessOfPollMask(static_cast<std::uint32_t>(cqe->res)), count);
        }
        io_uring_cq_advance(&ring_, seen);
        if (rearm)
            Rearm();
        return count;
    }

    void Rearm() // ringLock_ held
    {
        {
            std::lock_guard<std::mutex> guard(controlLock_);
            for (std::uint64_t token : ended_) {
                auto it = armed_.find(token);
                if (it != armed_.end())
                    ArmPoll(it->second, token, token <= 0xFFFFFFFFu ? SocketMask : WatchMask);
            }
            if (io_uring_sq_ready(&ring_) != 0)
                io_uring_submit(&ring_);
        }
        ended_.clear();
    }

    io_uring ring_ {};
    void (*const wakeOwner_)(void*);
    void* const context_;

    // Held by whoever submits to or reaps the ring. The owner holds it while it waits
    // in the kernel; others then queue what they have for it instead.
    std::mutex ringLock_;
    // Set by a collector that found the ring held (TryHoldToCollect), cleared by
    // whoever then makes the ring report again or collects it.
    std::atomic<bool> turnedAway_ { false };
    std::vector<std::uint64_t> ended_; // guarded by ringLock_
    // Transfers dropped from the queue whose reports are to come out of the next
    // Reap. Guarded by ringLock_.
    std::vector<std::uint64_t> dropped_;
    std::atomic<std::uint64_t> sequence_ { 0 }; // of transfers
    // Submitted transfers whose completions are not reaped yet.
    std::atomic<unsigned int> inFlight_ { 0 };

    // The pooled buffers and the ring that offers them to the kernel; null without.
    // Whoever hands a buffer back to the ring holds bufferLock_.
    io_uring_buf_ring* bufferRing_ = nullptr;
    char* pooled_ = nullptr;
    System::Threading::Internal::ShortLock bufferLock_;

    std::mutex controlLock_; // taken after ringLock_, or alone
    std::vector<Control> pending_; // guarded by controlLock_
    std::vector<std::uint64_t> droppedQueued_; // guarded by controlLock_; moved to dropped_
    // The descriptor of every token that is to stay armed: what a poll that the kernel
    // ended is armed again with. Guarded by controlLock_.
    std::unordered_map<std::uint64_t, int> armed_;
};

} // namespace

std::unique_ptr<Poller> MakeUringPoller(void (*wakeOwner)(void*), void* context)
{
    return std::make_unique<UringPoller>(wakeOwner, context);
}

} // namespace Halvrin::System::Engine
