#include "TCP/LinkRegistry.h"

#include <utility>

namespace Halvrin::Network::Impl::TCP {
namespace {

// The registry's lock for writing, given back on every way out.
class WriteGuard {
public:
    explicit WriteGuard(Threading::RWCriticalSection& lock)
        : lock_(lock)
    {
        lock_.WriteLock();
    }
    ~WriteGuard()
    {
        if (locked_)
            lock_.WriteUnlock();
    }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

    void Lock()
    {
        lock_.WriteLock();
        locked_ = true;
    }
    void Unlock()
    {
        locked_ = false;
        lock_.WriteUnlock();
    }

private:
    Threading::RWCriticalSection& lock_;
    bool locked_ = true;
};

// The pool's wake-ups held back while links are closed in a row, let go every so many
// links, so that its workers wake once per stretch rather than once per link and still
// close the links while the rest are being asked to.
class WakesHeldInStretches {
public:
    explicit WakesHeldInStretches(ThreadPool::_Handle* pool)
        : pool_(pool)
    {
        ThreadPool::HoldWakes(pool_);
    }
    ~WakesHeldInStretches() { ThreadPool::ReleaseWakes(pool_); }
    WakesHeldInStretches(const WakesHeldInStretches&) = delete;
    WakesHeldInStretches& operator=(const WakesHeldInStretches&) = delete;

    void Next()
    {
        if (++count_ % LinksPerStretch != 0)
            return;
        ThreadPool::ReleaseWakes(pool_);
        ThreadPool::HoldWakes(pool_);
    }

private:
    static constexpr unsigned int LinksPerStretch = 64;
    ThreadPool::_Handle* const pool_;
    unsigned int count_ = 0;
};

} // namespace

void LinkRegistry::Register(ILink* link)
{
    bool closeNow = false;
    {
        WriteGuard guard(lock_);
        // Both allocations come before anything is changed for good: a failure of the
        // index takes the new entry out again.
        entries_.emplace_back(link);
        const auto entry = std::prev(entries_.end());
        try {
            if (!index_.emplace(link, entry).second) {
                // Already registered: the opened hook runs once per link, so this is
                // never reached; keep the one entry that there is.
                entries_.erase(entry);
                return;
            }
        } catch (...) {
            entries_.erase(entry);
            throw;
        }
        closeNow = shuttingDown_;
    }
    // The caller holds its own reference for the duration of the hook, so the link
    // stays alive here even if its closed hook has already unregistered it.
    if (closeNow)
        link->Close();
}

bool LinkRegistry::Unregister(ILink* link)
{
    LinkRef released;
    {
        WriteGuard guard(lock_);
        const auto found = index_.find(link);
        if (found == index_.end())
            return false;
        const Entries::iterator entry = found->second;
        if (entry == closeNext_)
            closeNext_ = entry == entries_.begin() ? entries_.end() : std::prev(entry);
        released = std::move(*entry);
        index_.erase(found);
        entries_.erase(entry);
    }
    // The registry's reference goes back outside the lock: should it be the last one,
    // the link's destruction must not run under the registry's lock.
    released.Reset();
    return true;
}

void LinkRegistry::CloseAll(ThreadPool::_Handle* pool)
{
    WriteGuard guard(lock_);
    // Set whether or not a link is registered now: a socket already on its way
    // through the pool becomes a link later, and it must be closed too, or the
    // owner's wait for it would never end.
    shuttingDown_ = true;
    closeNext_ = entries_.empty() ? entries_.end() : std::prev(entries_.end());
    WakesHeldInStretches wakes(pool);
    while (closeNext_ != entries_.end()) {
        LinkRef link = *closeNext_;
        closeNext_ = closeNext_ == entries_.begin() ? entries_.end() : std::prev(closeNext_);
        guard.Unlock();
        // Already closing is answered with NotStarted; that link is on its way out.
        link->Close();
        link.Reset();
        wakes.Next();
        guard.Lock();
    }
}

std::size_t LinkRegistry::Count()
{
    lock_.ReadLock();
    const std::size_t count = entries_.size();
    lock_.ReadUnlock();
    return count;
}

bool LinkRegistry::IsShuttingDown()
{
    lock_.ReadLock();
    const bool shuttingDown = shuttingDown_;
    lock_.ReadUnlock();
    return shuttingDown;
}

} // namespace Halvrin::Network::Impl::TCP
