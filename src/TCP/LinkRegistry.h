// The live links of one connector or acceptor: one counted reference per link, from
// its opened hook to its closed hook, kept oldest first.
//
// Threads: Register and Unregister run on pool threads inside a link's opened and
// closed hooks, with that link's linkLock held; CloseAll runs on the owner's thread
// when it is being destroyed. Lock order is linkLock before the registry's lock, so
// the registry never calls into a link while it holds its own lock: whatever a link
// does when it is closed or released (taking its own locks, running hooks inline)
// cannot come back to a lock held here.
#pragma once

#include <cstddef>

#include "System/Imports.h"
#include "TCP/ILink.h"

namespace Halvrin::Network::Impl::TCP {

class LinkRegistry {
public:
    LinkRegistry() = default;
    // Gives back the references still held (there are none after a CloseAll whose
    // links have all been notified), oldest first.
    ~LinkRegistry();
    LinkRegistry(const LinkRegistry&) = delete;
    LinkRegistry& operator=(const LinkRegistry&) = delete;

    // Takes the registry's reference to `link` and lists it as the newest. Once the
    // owner is shutting down the link is closed at once as well; its closed hook then
    // unregisters it as usual. Allocates nothing: the list runs through the links. A
    // link is in one registry at most (its owner's); registering it again changes
    // nothing.
    void Register(ILink* link);

    // Forgets `link` and gives back the registry's reference; true when it was
    // registered. Costs the same however many links are registered.
    bool Unregister(ILink* link);

    // Starts shutting down: from now on every link that registers is closed at once,
    // and every link registered now is asked to close, newest first. A link that is
    // already closing is left to finish. Returns before the closed hooks have run.
    // Allocates nothing. The wake-ups of the owner's pool (null: none) are held back in
    // stretches meanwhile.
    void CloseAll(ThreadPool::_Handle* pool = nullptr);

    // The number of registered links, and whether CloseAll has begun.
    std::size_t Count();
    bool IsShuttingDown();

private:
    // Takes `link` out of the list, with the lock held.
    void Unlink(ILink* link) noexcept;

    Threading::RWCriticalSection lock_;
    bool shuttingDown_ = false;
    // The ends of the list through the links' hooks (ILink.h), and its length.
    ILink* oldest_ = nullptr;
    ILink* newest_ = nullptr;
    std::size_t count_ = 0;
    // While CloseAll runs: the newest link that it has not yet asked to close, or null
    // when none is left. Unregister moves it on when it takes that link out, so
    // CloseAll can let go of the lock between two links.
    ILink* closeNext_ = nullptr;
};

} // namespace Halvrin::Network::Impl::TCP
