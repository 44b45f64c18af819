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
#include <functional>
#include <list>
#include <unordered_map>

#include "System/Imports.h"
#include "System/MPHeapAllocator.h"
#include "TCP/LinkRef.h"

namespace Halvrin::Network::Impl::TCP {

class LinkRegistry {
public:
    LinkRegistry() = default;
    // Gives back the references still held (there are none after a CloseAll whose
    // links have all been notified).
    ~LinkRegistry() = default;
    LinkRegistry(const LinkRegistry&) = delete;
    LinkRegistry& operator=(const LinkRegistry&) = delete;

    // Takes the registry's reference to `link` and lists it as the newest. Once the
    // owner is shutting down the link is closed at once as well; its closed hook then
    // unregisters it as usual. Throws std::bad_alloc with nothing changed when the
    // entry cannot be allocated.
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
    using Entries = std::list<LinkRef, MPHeapAllocator<LinkRef>>;
    using Index = std::unordered_map<ILink*, Entries::iterator, std::hash<ILink*>, std::equal_to<ILink*>,
        MPHeapAllocator<std::pair<ILink* const, Entries::iterator>>>;

    Threading::RWCriticalSection lock_;
    bool shuttingDown_ = false;
    Entries entries_; // oldest first
    Index index_; // where each link's entry is, so that Unregister needs no walk
    // While CloseAll runs: the newest entry that it has not yet asked to close, or
    // entries_.end() when none is left. Unregister moves it on when it erases that
    // entry, so CloseAll can let go of the lock between two links.
    Entries::iterator closeNext_ = entries_.end();
};

} // namespace Halvrin::Network::Impl::TCP
