// What a pool's worker waits on: the poller that reports the readiness of the sockets
// registered with it and of the pool's own descriptors. Each engine (epoll, io_uring)
// is one implementation; the pool, its queues, its monitor and its destruction are
// the same for both (Pool.h).
#pragma once

#include <cstdint>
#include <memory>

#include "engine/TransferRequest.h"

namespace Halvrin::System::Engine {

// One report: the token a descriptor was added under and its Readiness bits. For a
// transfer (Tokens::IsTransfer), `readiness` is its result (bytes, or a negative errno),
// `pooled` one more than the number of the pooled buffer that holds its bytes (0:
// none), and `moreWaiting` whether the kernel said that the socket had more to read
// right after a receive.
struct PollEvent {
    std::uint64_t token;
    unsigned int readiness;
    unsigned int pooled;
    bool moreWaiting = false;
};

class Poller {
public:
    virtual ~Poller() = default;

    // One of the pool's own descriptors (a wake-up or the stop descriptor), reported
    // while it is readable, until the poller goes. False, with errno set, on failure.
    virtual bool Watch(int fd, std::uint64_t token) = 0;

    // A socket, edge-triggered, both directions. `onOwner` tells whether the caller is
    // the worker that waits on this poller. False, with errno set, when refused.
    virtual bool Add(int fd, std::uint32_t token, bool onOwner) = 0;
    // Takes a socket off, before its descriptor is closed (`closing`: right after this,
    // by the caller) or while it stays open. Reports for the token may still arrive
    // afterwards; the socket layer ignores them.
    virtual void Remove(int fd, std::uint32_t token, bool onOwner, bool closing) = 0;

    // Waits for reports (0: not at all, -1: without limit, otherwise at most that many
    // milliseconds; a ring on a kernel that cannot bound its wait waits without limit) and
    // returns how many it stored in `events` (at most `capacity`). Another worker may
    // call it with 0 on the poller of a stalled worker: it then returns 0 at once
    // when another thread holds the poller, and the poller reports anew once that one
    // lets go, so that what the caller came for is not left unharvested.
    virtual int Wait(int timeoutMs, PollEvent* events, int capacity) = 0;

    // Makes this poller report `token` while `guest` has reports waiting, so that the
    // worker waiting here harvests the guest too; Unnest ends it. Called by the monitor.
    virtual void Nest(Poller& guest, std::uint64_t token) = 0;
    virtual void Unnest(Poller& guest, std::uint64_t token) = 0;

    // Transfers carried out by the poller itself, for engines that can (the others
    // take none). From any thread: the owner (`onOwner`, while it is not stalled)
    // queues it to go with its next Wait; any other thread hands it to whoever
    // collects the poller next, woken for it. False when the poller cannot take it
    // (the caller then waits for readiness). The completion comes out of Wait under
    // `token`.
    virtual bool SubmitTransfer(const TransferRequest&, std::uint64_t& token, bool onOwner)
    {
        (void)token;
        (void)onOwner;
        return false;
    }
    // Whether the poller takes every stream receive and send (SubmitTransfer): a
    // stream socket then needs its readiness watched only when one of them waits
    // for it after all.
    virtual bool CarriesStreamTransfers() const { return false; }
    // Ends a submitted transfer early: its completion still comes, with -ECANCELED
    // unless it finished first. From any thread (`onOwner`: the owner).
    virtual void CancelTransfer(std::uint64_t, bool) { }
    // Closes `fd`, a socket whose transfers were just cancelled (CancelTransfer), once
    // whatever the owner has put on the ring is submitted: the kernel looks a
    // descriptor up only at the submission, and one closed before might be another
    // socket's by then. True when the poller takes it (it closes it then, or when it
    // goes); false when the caller is to close it now.
    virtual bool CloseAfterSubmission(int, bool) { return false; }
    // Whether completions of submitted transfers are still to come out of Wait.
    virtual bool TransfersInFlight() const { return false; }
    // The bytes of pooled buffer `index` (a completion's `pooled` less one), and its
    // return to the pool once they have been taken.
    virtual const char* PooledBuffer(unsigned int) const { return nullptr; }
    virtual void RecyclePooledBuffer(unsigned int) { }
};

// The engines a pool can be made with.
enum class EngineKind { Epoll, Uring };

// A new poller of that kind. `wakeOwner(context)` makes the worker that waits on the
// poller come out of Wait (used by engines that hand registrations to that worker).
// Throws std::system_error when the kernel refuses it.
std::unique_ptr<Poller> MakePoller(EngineKind kind, void (*wakeOwner)(void*), void* context);

// The engine that HALVRIN_ENGINE asks for (epoll or uring); epoll when it is unset or
// empty. False, with `kind` untouched, for any other value.
bool RequestedEngine(EngineKind& kind);

} // namespace Halvrin::System::Engine
