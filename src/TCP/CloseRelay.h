// What carries the closed notification of a link whose close found no memory for a
// record of its own. A close must never fail for want of memory, yet setting a record
// aside in every link for its one close costs an idle link as much as a small record.
// Instead each owner record (LinkOwner) keeps one relay, with room for one closed
// notification's record: a close without memory builds its record there; closes that
// find it in use wait on the relay's list, linked through the links themselves, and
// the record in flight notifies them one by one on its pool thread once it has
// completed. Neither step allocates.
//
// Lock: the relay's lock is taken under a link's operationLock and nothing is taken
// under it; the notifications run with it released.
#pragma once

#include <cstddef>
#include <mutex>

#include "System/Imports.h"

namespace Halvrin::Network::Impl::TCP {

class AsyncResultDisconnect;
class Link;
struct LinkOwner;

class CloseRelay final : public TL::SmallObject<CloseRelay> {
public:
    // The room for one closed notification's record (checked where the record is known).
    static constexpr std::size_t ReserveBytes = 160;

    // Throws std::bad_alloc.
    static CloseRelay* Create();

    // The owner record is going. Every link of the owner has been notified by then; a
    // record still in flight has only to finish, and destroys the relay after it.
    static void Abandon(CloseRelay* relay) noexcept;

    // Under `link`'s operationLock, from a close that found no memory: the record of
    // its closed notification, built in the relay's room; or null when that room holds
    // the record of another close still in flight, behind which `link` now waits, with
    // a reference of its own. Throws what the record's constructor throws, with
    // nothing changed.
    AsyncResultDisconnect* Take(Link* link, Sockets::SOCKET socket, LinkOwner* owner);

    // The record built in the room has completed and been destroyed: notifies the
    // links waiting, in the order they closed, on the calling thread, then frees the
    // room (or destroys the relay, when its owner record has gone meanwhile).
    void Return() noexcept;

private:
    CloseRelay() = default;
    ~CloseRelay() = default;

    std::mutex lock_;
    bool inUse_ = false; // the room holds a record; guarded by lock_
    bool abandoned_ = false; // guarded by lock_
    // The links waiting, oldest first, linked through Link::nextAwaitingClose_;
    // guarded by lock_.
    Link* first_ = nullptr;
    Link* last_ = nullptr;
    alignas(std::max_align_t) unsigned char room_[ReserveBytes];
};

} // namespace Halvrin::Network::Impl::TCP
