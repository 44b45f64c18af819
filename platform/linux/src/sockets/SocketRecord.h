// One socket of the layer: its descriptor, its mode, its pool registration and the queues
// of overlapped operations waiting for readiness. Records live in slots of the
// SocketTable and are never freed, so a stale handle can always be checked safely.
#pragma once

#include <cstdint>
#include <mutex>

#include "engine/Registration.h"
#include "sockets/PendingOperation.h"
#include "sockets/RecentPeers.h"
#include "threading/ShortLock.h"

namespace Halvrin::Platform::Sockets::Engine {

// Waiting operations of one direction, in posting order, linked through their nodes.
using OperationQueue = Halvrin::System::Engine::WorkList;

struct SocketRecord {
    // The fields are grouped by size, the 4-byte ones and the flags first, so that the
    // record packs without holes: the table holds one for every socket number in use.
    System::Threading::Internal::ShortLock lock; // guards everything below

    std::uint32_t handle = 0; // the current handle of the slot; 0 while free
    int fd = -1;
    int type = 0; // SOCK_STREAM or SOCK_DGRAM (home values)
    // The length of `carried` (below).
    std::uint32_t carriedLength = 0;
    // Calls that use `fd` outside `lock` (the blocking ones). The descriptor is closed
    // only when the last of them has left, so its number cannot be reused under them.
    int users = 0;
    // The smallest segment size that the system refused to write several datagrams
    // with in one call (0: none refused); runs of that size or larger go one by one.
    std::uint32_t segmentsRefusedFrom = 0;

    bool open = false; // false from closesocket on
    bool listening = false;
    // Whether a stream receive may find data now. Cleared when a receive comes back
    // short or would block (the kernel's buffer was empty then), set again by every
    // readiness edge: a post tries its receive at once only when this is set, which
    // saves the call that would only report that nothing is there.
    bool mayBeReadable = true;
    // Set once a readiness report carried the peer's end of stream (or an error):
    // from then on a short receive no longer means that nothing is left, since the
    // end itself is still to be read and no further edge will announce it.
    bool peerEnded = false;
    // Set once the engine has carried out a receive or send of the socket (the io_uring
    // engine): readiness edges then come for bytes the kernel reads itself as well, so
    // they no longer set mayBeReadable, and a receive posted where the engine does not
    // take it tries at once whatever mayBeReadable says.
    bool engineTransfers = false;
    bool nonBlocking = false; // the descriptor's mode; overlapped transfers never block whatever it is
    bool closeWhenUnused = false; // closesocket came while `users` was not 0
    // Whether the poller of `registration` still watches the descriptor: a stream
    // socket shut down both ways is taken off it, since none of its transfers can wait
    // any more.
    bool polled = false;
    // A stream socket on an engine that carries out its transfers itself: the poller
    // watches it only from the first transfer that has to wait for readiness after
    // all (see Overlapped.cpp), so that an arrival wakes only the transfer waiting
    // for it.
    bool readinessOnDemand = false;
    // Whether `writeNode` (below) is in a queue.
    bool writeQueued = false;

    // Bytes that the engine read into a buffer of its own for a receive whose source
    // then gave none: the socket's next overlapped receives take them before anything
    // more of the kernel's, as they would have found them there. Null when none.
    char* carried = nullptr;

    System::Engine::Registration registration; // the pool and worker whose poller holds the descriptor
    void (*completion)(unsigned int, unsigned int, void*) = nullptr;
    OperationQueue recvs;
    OperationQueue sends;

    // Datagram sends that the socket's own worker posts wait in `sends`, to be written
    // together once the worker has run what it has queued (see Overlapped.cpp): this
    // node, queued behind that work, writes them. `writeQueued` says whether it is in
    // a queue; a node left queued by a closed socket still runs, and finds the slot's
    // new socket or none. Neither is reset when the slot is reused.
    System::Engine::WorkNode writeNode {};
    // Where datagrams went out lately, and how large (see RecentPeers.h): made at the
    // first datagram sent on the slot and kept with it, like the slot, for later
    // sockets; null for a slot that never sent a datagram.
    RecentPeers* recentPeers = nullptr;
};

static_assert(sizeof(SocketRecord) <= 128, "a socket's record packs without holes");

} // namespace Halvrin::Platform::Sockets::Engine
